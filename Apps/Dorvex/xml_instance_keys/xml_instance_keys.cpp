// The first object of every further instance of the XML libraries
// (xml_instances.h). An instance is loaded with a C library of its own, whose
// thread keys would be numbered apart from the program's and yet stored in
// the same per-thread slots: the instance's keys would overwrite the
// program's values, and the program would run their destructors on another C
// library's memory. Loaded first, this object comes first in the instance's
// symbol lookup, so the instance takes, reads and sets its thread keys
// through the program's C library, which also runs their destructors when a
// thread ends.
#include "xml_instance_keys.h"

namespace {

XmlInstanceKeys g_program{};

} // namespace

extern "C" {

__attribute__((visibility("default"))) void xml_instance_keys_forward(
    const XmlInstanceKeys* program) {
    g_program = *program;
}

__attribute__((visibility("default"))) int pthread_key_create(pthread_key_t* key,
                                                             void (*destructor)(void*)) noexcept {
    return g_program.create(key, destructor);
}

__attribute__((visibility("default"))) int pthread_key_delete(pthread_key_t key) noexcept {
    return g_program.remove(key);
}

__attribute__((visibility("default"))) void* pthread_getspecific(pthread_key_t key) noexcept {
    return g_program.get(key);
}

__attribute__((visibility("default"))) int pthread_setspecific(pthread_key_t key,
                                                              const void* value) noexcept {
    return g_program.set(key, value);
}

} // extern "C"
