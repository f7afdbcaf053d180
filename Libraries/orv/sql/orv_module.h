// The "orv" SQLite virtual-table module: one process-wide description that
// every local connection registers, with the database object as client data.
//
// Each registration holds one library reference, taken by the database's Open
// and dropped by OrvModuleDestroy when SQLite ends the registration (when the
// connection is finally freed, or at once when the registration fails).
//
// Tables are declared (orv_vtab.h), planned (orv_vtab_planner.h), read
// (orv_vtab_cursor.h) and, once inserts are enabled, inserted into
// (orv_vtab_update.h); renaming one is refused.
#pragma once

#include <sqlite3.h>

namespace orv {

inline constexpr const char* kOrvModuleName = "orv";

// The process-wide description.
const sqlite3_module& OrvModule();

// Lets every "orv" table of the process accept inserts, also the tables of
// connections opened before; nothing turns it off again.
void EnableOrvInserts();

// Registers the module on `connection` with `clientData` (the database object)
// and OrvModuleDestroy; returns SQLite's result.
int RegisterOrvModule(sqlite3* connection, void* clientData);

// The registration's destructor: drops the library reference of the open.
void OrvModuleDestroy(void* clientData);

// Test hook: the function that registers a module (sqlite3_create_module_v2
// when null). It must call the destructor when the registration fails.
using ModuleRegistrar = int (*)(sqlite3*, const char*, const sqlite3_module*, void*,
                                void (*)(void*));
void SetModuleRegistrarForTests(ModuleRegistrar registrar);

} // namespace orv
