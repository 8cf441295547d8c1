// The LHA decoder for archive members: "-lh0-"/"-lz4-" (stored) and the
// static-Huffman LZSS methods "-lh4-", "-lh5-" and "-lh6-" (4, 8 and 32 KB
// dictionaries), after the published LHA format description.
// thread: a decoder belongs to the thread that opened it.
#pragma once

#include "streams/inflate.h"  // DecoderReadFn

struct LzhDecoder;

// Null when the method is not supported.
LzhDecoder* lzh_open(DecoderReadFn read_fn, const char* method_name, long compressed_size, long uncompressed_size,
                     void* context);
// Bytes delivered, at most the uncompressed size in all; 0 at the end; -1
// after a bad Huffman table (reported once).
long lzh_read(LzhDecoder* decoder, char* buffer, long n);
void lzh_close(LzhDecoder* decoder);
