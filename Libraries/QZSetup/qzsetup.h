/* The calling protocol of the QZSetup library.
 *
 * A host program loads the library and calls its exports by name. Arguments
 * and results travel on a stack of text cells that the host owns: an export
 * pops its arguments from the top of the stack and pushes its result.
 *
 * A cell is a pointer to the next cell (null at the bottom) followed by a
 * NUL-terminated text. Whoever pushes a cell allocates it zero-filled with
 * calloc; whoever pops it frees it with free. A cell pushed by the library
 * holds STACK_CELL_SIZE(L) bytes, L being the result size of the call.
 *
 * Every export takes four arguments: a pointer it does not use, the result
 * size L (the room of a result text including its terminator), a pointer it
 * does not use, and a pointer to the head of the stack (the place that holds
 * the top cell's pointer). With a null head pointer nothing is popped or
 * pushed; with L of 0 or less nothing is pushed. A popped text is taken up to
 * 1023 characters, a pushed one is cut to L - 1.
 *
 *   ASCII               pops a text; pushes the decimal code (0..255) of its
 *                       first byte, "0" for an empty text or stack
 *   FileTimeCmp         pops A high, A low, B high, B low (two 64-bit file
 *                       times in 100-ns units as 32-bit halves); pushes "" when
 *                       they differ by less than 2 s, or by one hour within
 *                       2 s (a daylight-saving shift), "0" otherwise
 *   Free                pops and pushes nothing
 *   GetMerovaneVersion  pops a database path; pushes the suite's version, ""
 *                       when there is none, or ": " and an error message
 *   GetRemoteComputer   pushes the remote-desktop client's computer name of
 *                       the session (CLIENTNAME), "" when there is none
 *
 * Threads. Every export keeps the state of a call (its result size, its head
 * pointer, what it has popped) to that call, so the host may call any of the
 * exports from several threads at once, each call on a stack of its own.
 * Not safe: two calls at once on the same stack (the same head pointer), or a
 * thread changing a stack while a call works on it; the host serialises those.
 * GetMerovaneVersion calls that run at the same time share one start of the
 * record-file library: the client configuration (orv.ini) is read when the
 * first of them starts, and a change to it is seen by calls made after all
 * running calls have returned. GetRemoteComputer reads the environment, so
 * the host must not change CLIENTNAME while it runs.
 */
#ifndef QZSETUP_QZSETUP_H
#define QZSETUP_QZSETUP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StackCell {
    struct StackCell* next;
    char text[1]; /* NUL-terminated; the cell extends beyond this array */
} StackCell;

/* Bytes of a cell whose text has room for `room` bytes, terminator included. */
#define STACK_CELL_SIZE(room) (offsetof(StackCell, text) + (size_t)(room))

#define QZSETUP_EXPORT __attribute__((visibility("default")))

typedef void (*QZSetupExport)(void* unused1, int resultSize, void* unused2, StackCell** head);

QZSETUP_EXPORT void ASCII(void* unused1, int resultSize, void* unused2, StackCell** head);
QZSETUP_EXPORT void FileTimeCmp(void* unused1, int resultSize, void* unused2, StackCell** head);
QZSETUP_EXPORT void Free(void* unused1, int resultSize, void* unused2, StackCell** head);
QZSETUP_EXPORT void GetMerovaneVersion(void* unused1, int resultSize, void* unused2,
                                       StackCell** head);
QZSETUP_EXPORT void GetRemoteComputer(void* unused1, int resultSize, void* unused2,
                                      StackCell** head);

#ifdef __cplusplus
}
#endif

#endif
