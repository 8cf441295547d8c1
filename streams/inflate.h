// DEFLATE decoding (RFC 1951 raw blocks: stored, fixed and dynamic Huffman,
// 32 KB window) and the gzip header test (RFC 1952).
// thread: a decoder belongs to the thread that opened it.
#pragma once

struct Url;

// Delivers up to `size` raw compressed bytes; 0 at the end (-1 counts as the end).
using DecoderReadFn = long (*)(char* buffer, long size, void* context);

struct InflateDecoder;

InflateDecoder* inflate_open(DecoderReadFn read_fn, void* context);
// Bytes delivered; 0 once the last block is finished; -1 on bad or truncated
// data (reported once; every later call returns -1 too).
long inflate_read(InflateDecoder* decoder, char* buffer, long n);
void inflate_close(InflateDecoder* decoder);

// 4 when a gzip header was read and skipped (the stream then stands at the
// compressed data), -1 otherwise.
int gzip_header_check(Url* url);
