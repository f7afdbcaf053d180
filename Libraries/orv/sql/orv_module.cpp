#include "orv/sql/orv_module.h"

#include "orv/library/orv_library.h"
#include "orv/sql/orv_vtab.h"
#include "orv/sql/orv_vtab_cursor.h"
#include "orv/sql/orv_vtab_planner.h"
#include "orv/sql/orv_vtab_update.h"

#include <atomic>

namespace orv {
namespace {

// Renaming an "orv" table is always refused.
int VtabRename(sqlite3_vtab*, const char*) {
    return SQLITE_ERROR;
}

sqlite3_module g_module = {
    3,              // iVersion
    VtabConnect,    // xCreate
    VtabConnect,    // xConnect
    VtabBestIndex,  // xBestIndex
    VtabDisconnect, // xDisconnect
    VtabDisconnect, // xDestroy
    VtabOpen,       // xOpen
    VtabClose,      // xClose
    VtabFilter,     // xFilter
    VtabNext,       // xNext
    VtabEof,        // xEof
    VtabColumn,     // xColumn
    VtabRowid,      // xRowid
    nullptr,        // xUpdate: set by EnableOrvInserts
    nullptr,        // xBegin
    nullptr,        // xSync
    nullptr,        // xCommit
    nullptr,        // xRollback
    nullptr,        // xFindFunction
    VtabRename,     // xRename
    nullptr,        // xSavepoint
    nullptr,        // xRelease
    nullptr,        // xRollbackTo
    nullptr,        // xShadowName
};

std::atomic<ModuleRegistrar> g_registrar{nullptr};

} // namespace

const sqlite3_module& OrvModule() {
    return g_module;
}

void EnableOrvInserts() {
    // Every connection reads this slot through its pointer to the one
    // description; the slot only ever changes from empty to VtabUpdate.
    __atomic_store_n(&g_module.xUpdate, &VtabUpdate, __ATOMIC_RELEASE);
}

int RegisterOrvModule(sqlite3* connection, void* clientData) {
    const ModuleRegistrar registrar = g_registrar.load();
    if (registrar != nullptr)
        return registrar(connection, kOrvModuleName, &g_module, clientData, OrvModuleDestroy);
    return sqlite3_create_module_v2(connection, kOrvModuleName, &g_module, clientData,
                                    OrvModuleDestroy);
}

void OrvModuleDestroy(void*) {
    OrvExitInsideSqlite();
}

void SetModuleRegistrarForTests(ModuleRegistrar registrar) {
    g_registrar.store(registrar);
}

} // namespace orv
