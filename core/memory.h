// Guarded allocation, the fatal exit, block pools, append-only byte buffers
// and string tables.
// thread: none of this locks; each pool, buffer and table belongs to one
// thread at a time, and the shared free list to the song-reading thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest request guarded_malloc and guarded_realloc accept.
constexpr size_t kGuardedMallocLimit = 4u << 20;

// None of these returns null: failure reports a fatal message and ends the
// process through fatal_exit(10).
void* guarded_malloc(size_t size);
void* guarded_large_malloc(size_t size);
void* guarded_realloc(void* old, size_t size);
char* guarded_strdup(const char* text);

// Discards and closes an open output, closes the control interface and the
// WRD tracer, and ends the process with status.
[[noreturn]] void fatal_exit(int status);

// Makes C++ allocations (containers, strings, new) end like the guarded
// allocator when memory runs out: "Sorry. Couldn't alloc memory." and
// fatal_exit(10), instead of an uncaught std::bad_alloc. Keeps a small
// reserve so the message and the closing of the output can still allocate.
void install_memory_guards();
// For the roots of threads: the same ending for an out-of-memory exception
// that got there anyway.
[[noreturn]] void out_of_memory_exit();

// The process exit used by fatal_exit; tests replace it to observe the status.
extern void (*fatal_exit_hook)(int status);

constexpr uint32_t kPoolBlockSize = 8192;

struct MemBlock;

struct MemBlockPool {
  MemBlock* first = nullptr;
  size_t bytes_held = 0;
};

void pool_init(MemBlockPool* pool);
void* pool_alloc(MemBlockPool* pool, size_t size);
char* pool_strdup(MemBlockPool* pool, const char* text);
void pool_release(MemBlockPool* pool);
// Returns every block on the shared free list to the system; the count freed.
int release_free_blocks();
// Blocks now waiting on the shared free list (for tests and statistics).
int free_block_count();
// Capacity and used bytes of a pool's first block, 0 when it has none.
uint32_t pool_first_capacity(const MemBlockPool* pool);
uint32_t pool_first_used(const MemBlockPool* pool);

constexpr uint32_t kMemBufferNodeData = 8176;

struct MemBufferNode {
  MemBufferNode* next;
  uint32_t size;
  uint32_t pos;
  char data[kMemBufferNodeData];
};
static_assert(sizeof(MemBufferNode) == kPoolBlockSize, "a node is one pool block");

struct MemBuffer {
  MemBufferNode* head = nullptr;
  MemBufferNode* tail = nullptr;
  MemBufferNode* cur = nullptr;
  long total_size = 0;
  MemBlockPool pool;
};

void membuf_init(MemBuffer* buf);
void membuf_append(MemBuffer* buf, const void* data, long len);
void membuf_rewind(MemBuffer* buf);
long membuf_read(MemBuffer* buf, void* out, long n);
long membuf_skip(MemBuffer* buf, long n);
void membuf_free(MemBuffer* buf);

struct StringTableNode {
  StringTableNode* next;
  char text[1];
};

struct StringTable {
  StringTableNode* head = nullptr;
  StringTableNode* tail = nullptr;
  uint16_t count = 0;
  MemBlockPool pool;
};

void strtab_init(StringTable* table);
StringTableNode* strtab_add(StringTable* table, const char* text, int len);
// A null-terminated array of the texts, or null for an empty table; the table
// is released either way. Free with strtab_free_array.
char** strtab_to_array(StringTable* table);
void strtab_free_array(char** array);
void strtab_free(StringTable* table);

// Which guarded allocators have refused a request before: the next call to
// one of those ends at once, without a second message (the first refusal's
// fatal_exit normally ends the process; a hook that returns leaves the flag).
// One per engine.
struct GuardedFailures {
  bool refused_malloc = false;
  bool refused_large_malloc = false;
  bool refused_realloc = false;
  bool refused_strdup = false;
};
ZT_PER_ENGINE extern GuardedFailures guarded_failures;

// An engine's teardown of this file's state: the shared free list given back
// to the system and the refusals forgotten.
void release_engine_memory();
