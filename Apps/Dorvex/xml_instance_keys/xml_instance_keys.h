// The entry of the thread keys module (xml_instance_keys.cpp): the program's
// thread key functions, handed to the module right after it is loaded into an
// instance's namespace and before anything else is.
#pragma once

#include <pthread.h>

// The value is only stored, never read through (as the C library declares it).
typedef int XmlInstanceSetSpecific(pthread_key_t, const void*) __attribute__((access(none, 2)));

struct XmlInstanceKeys {
    int (*create)(pthread_key_t*, void (*)(void*));
    int (*remove)(pthread_key_t);
    void* (*get)(pthread_key_t);
    XmlInstanceSetSpecific* set;
};

using XmlInstanceKeysForward = void (*)(const XmlInstanceKeys*);
inline constexpr char kXmlInstanceKeysForward[] = "xml_instance_keys_forward";
