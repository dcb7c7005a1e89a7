#ifndef KIV_CLIPBOARD_NATIVE_H_
#define KIV_CLIPBOARD_NATIVE_H_

#include <stdint.h>

// The native pasteboard layer: the change count, reading and writing plain
// text on the system's general pasteboard. Any thread.

#ifdef __cplusplus
extern "C" {
#endif

// The general pasteboard's change count.
int64_t kiv_pb_change_count(void);

// Reads the pasteboard's string. Clears the outputs first. Returns 1 for a
// string of at most limit UTF-8 bytes: *count is the change count the reading
// belongs to and, for a non-empty string, *bytes a buffer of *length bytes
// allocated with malloc that the caller frees (free); an empty string gives 1
// without a buffer. 2: the string is longer than limit (*count is set). 3: the
// pasteboard changed while it was read (no output is set). 0: no string, or
// no memory for it (*count is set).
int kiv_pb_read(int64_t limit, int64_t* count, char** bytes, int64_t* length);

// Puts length bytes of UTF-8 text on the pasteboard in place of its contents
// and stores the change count after writing in *count. 0 on success; -1 when
// the bytes are not UTF-8 or the pasteboard refuses the string.
int kiv_pb_write(const char* bytes, int64_t length, int64_t* count);

#ifdef __cplusplus
}
#endif

#endif  // KIV_CLIPBOARD_NATIVE_H_
