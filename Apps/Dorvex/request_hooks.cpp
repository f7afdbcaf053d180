/*
 * Defines the single shared hook table, whose entries start out empty.
 */
#include "request_hooks.h"

RequestHooks g_request_hooks;
