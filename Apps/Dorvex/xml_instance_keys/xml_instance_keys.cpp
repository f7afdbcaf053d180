// The first object of every further instance of the XML libraries
// (xml_instances.h). An instance is loaded with a C library of its own, whose
// thread keys would be numbered apart from the program's and yet stored in
// the same per-thread slots: the instance's keys would overwrite the
// program's values, and the program would run their destructors on another C
// library's memory. Loaded first, this object comes first in the instance's
// symbol lookup, so the instance takes, reads and sets its thread keys
// through the program's C library, which also runs their destructors when a
// thread ends.
#include <pthread.h>

namespace {

using KeyCreate = int (*)(pthread_key_t*, void (*)(void*));
using KeyDelete = int (*)(pthread_key_t);
using GetSpecific = void* (*)(pthread_key_t);
// The value is only stored, never read through (as the C library declares it).
typedef int SetSpecificFunction(pthread_key_t, const void*) __attribute__((access(none, 2)));
using SetSpecific = SetSpecificFunction*;

KeyCreate g_create = nullptr;
KeyDelete g_delete = nullptr;
GetSpecific g_get = nullptr;
SetSpecific g_set = nullptr;

} // namespace

extern "C" {

// Called by the program right after loading this object, before anything
// else is loaded into the instance.
__attribute__((visibility("default"))) void xml_instance_keys_forward(KeyCreate create,
                                                                     KeyDelete remove,
                                                                     GetSpecific get,
                                                                     SetSpecific set) {
    g_create = create;
    g_delete = remove;
    g_get = get;
    g_set = set;
}

__attribute__((visibility("default"))) int pthread_key_create(pthread_key_t* key,
                                                             void (*destructor)(void*)) noexcept {
    return g_create(key, destructor);
}

__attribute__((visibility("default"))) int pthread_key_delete(pthread_key_t key) noexcept {
    return g_delete(key);
}

__attribute__((visibility("default"))) void* pthread_getspecific(pthread_key_t key) noexcept {
    return g_get(key);
}

__attribute__((visibility("default"))) int pthread_setspecific(pthread_key_t key,
                                                              const void* value) noexcept {
    return g_set(key, value);
}

} // extern "C"
