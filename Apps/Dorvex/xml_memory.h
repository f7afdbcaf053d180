// Memory for the XML libraries (libxml2, libxslt, libexslt): small blocks are
// kept per thread and handed out again instead of going back to malloc.
//
// A request's transformation makes and frees some hundred small blocks (the
// XPath context's function table, hash entries, names), and glibc keeps only
// seven freed blocks of a size per thread; the rest go through its slower
// lists and are merged again whenever a larger block is asked for. The
// transformation runs under an instance's work lock (xml_instances.h), so its
// time bounds how many requests each instance can transform.
//
// Every block is a malloc block: the functions here and malloc/free may free
// each other's blocks, so memory the libraries allocated before install() is
// freed correctly after it. A thread's kept blocks are bounded (kMaxKeptPerSize
// of each size, kMaxKeptBytes in all) and are given back when the thread ends.
#pragma once

#include <cstddef>

namespace xml_memory {

// Blocks of up to this many usable bytes are kept.
inline constexpr std::size_t kLargestKept = 1032;
inline constexpr std::size_t kMaxKeptPerSize = 128;
inline constexpr std::size_t kMaxKeptBytes = 256 * 1024;

void* allocate(std::size_t size);
void release(void* block);
void* reallocate(void* block, std::size_t size);
char* duplicate(const char* text);

// The calling thread's kept blocks: how many bytes (at their size class's
// least), and giving them all back.
std::size_t kept_bytes();
void give_back();

// Makes the XML libraries allocate through the functions above. Under
// AddressSanitizer it does nothing, so that every block of the libraries is
// checked by the sanitizer's own allocator.
void install();

} // namespace xml_memory
