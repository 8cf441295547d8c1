/*
 * Provides allocation that ends the process instead of returning null, and block pools built on
 * top of it. A pool cuts pieces from its first block and gives them up only all together; its
 * standard blocks then go to a shared free list, where later pools look before asking the system.
 * Byte buffers and string tables take their nodes from a pool of their own, so releasing that pool
 * frees them whole. Fatal failures normally go through fatal_exit, which closes the output,
 * control interface and tracer first.
 */
#include "core/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <new>

#include <unistd.h>

#include "core/drivers.h"
#include "ctl/control_mode.h"

// The block header takes 16 bytes so the data area stays 16-aligned.
struct MemBlock {
  // Counts the data bytes only, without the header.
  uint32_t capacity;
  uint32_t used;
  MemBlock* next;
  alignas(16) char data[];
};
static_assert(offsetof(MemBlock, data) == 16, "data starts 16 bytes into a block");

namespace {

// Holds only blocks of exactly kPoolBlockSize, since pool_release frees larger ones. pool_alloc
// relies on this when it takes one without checking its capacity.
ZT_PER_ENGINE MemBlock* free_list = nullptr;

void default_exit(int status) { std::exit(status); }

[[noreturn]] void refuse(bool& flag, const char* format, long size) {
  // Set before the message and the exit, so that a further request to the same allocator goes
  // straight to fatal_exit.
  flag = true;
  cmsg(CMSG_FATAL, VERB_NORMAL, format, (int)size);
  fatal_exit(10);
}

MemBlock* new_block(uint32_t capacity) {
  auto* block = static_cast<MemBlock*>(guarded_large_malloc(sizeof(MemBlock) + capacity));
  block->capacity = capacity;
  block->used = 0;
  block->next = nullptr;
  return block;
}

}  // namespace

ZT_PER_ENGINE GuardedFailures guarded_failures;

void (*fatal_exit_hook)(int status) = default_exit;

void fatal_exit(int status) {
  // A handle of -1 means the output is closed. Purging before the close drops the sound still
  // queued.
  if (play_mode != nullptr && play_mode->handle != -1) {
    if (play_mode->purge) play_mode->purge(play_mode);
    if (play_mode->close) play_mode->close(play_mode);
  }
  if (ctl != nullptr && ctl->close) ctl->close(ctl);
  if (wrdt != nullptr && wrdt->close) wrdt->close(wrdt);
  fatal_exit_hook(status);
  std::exit(status);  // a hook that returns still ends the process
}

namespace {

void* memory_reserve = nullptr;
constexpr size_t kMemoryReserve = 1u << 20;
std::atomic<int> out_of_memory_depth{0};

// operator new calls this when it finds no memory. As it doesn't return, std::bad_alloc is not
// thrown.
void new_handler() { out_of_memory_exit(); }

}  // namespace

void install_memory_guards() {
  // The test keeps a repeated call from leaking the first reserve.
  if (memory_reserve == nullptr) memory_reserve = std::malloc(kMemoryReserve);
  std::set_new_handler(new_handler);
}

void out_of_memory_exit() {
  // The first entry sees 0 and goes on; a nested one, or one from another thread, sees at least 1
  // and takes the short way out.
  if (out_of_memory_depth++ > 0) {
    // Out of memory again while saying so: the plain text, and out.
    static const char kText[] = "Sorry. Couldn't alloc memory.\n";
    // write and _exit need no heap memory, and _exit runs no exit handlers or static destructors
    // that might.
    ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)ignored;
    _exit(10);
  }
  // Given back first, so that the message and the closing of the output have memory to work with.
  std::free(memory_reserve);
  memory_reserve = nullptr;
  cmsg(CMSG_FATAL, VERB_NORMAL, "Sorry. Couldn't alloc memory.");
  fatal_exit(10);
}

void* guarded_malloc(size_t size) {
  if (guarded_failures.refused_malloc) fatal_exit(10);
  // A request of exactly 4 MiB still passes.
  if (size > kGuardedMallocLimit)
    refuse(guarded_failures.refused_malloc, "Strange, I feel like allocating %d bytes. This must be a bug.", (long)size);
  // malloc(0) may return null, which would look like a failure, so one byte is requested instead.
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) refuse(guarded_failures.refused_malloc, "Sorry. Couldn't malloc %d bytes.", (long)size);
  return p;
}

// Has no upper limit on size, unlike guarded_malloc; pool blocks come from here.
void* guarded_large_malloc(size_t size) {
  if (guarded_failures.refused_large_malloc) fatal_exit(10);
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) refuse(guarded_failures.refused_large_malloc, "Sorry. Couldn't malloc %d bytes.", (long)size);
  return p;
}

void* guarded_realloc(void* old, size_t size) {
  if (guarded_failures.refused_realloc) fatal_exit(10);
  if (size > kGuardedMallocLimit)
    refuse(guarded_failures.refused_realloc, "Strange, I feel like allocating %d bytes. This must be a bug.", (long)size);
  void* p = std::realloc(old, size ? size : 1);
  if (p == nullptr) refuse(guarded_failures.refused_realloc, "Sorry. Couldn't realloc %d bytes.", (long)size);
  return p;
}

char* guarded_strdup(const char* text) {
  if (guarded_failures.refused_strdup) fatal_exit(10);
  // A null text gives an empty string that the caller owns.
  char* p = strdup(text ? text : "");
  if (p == nullptr) {
    guarded_failures.refused_strdup = true;
    cmsg(CMSG_FATAL, VERB_NORMAL, "Sorry. Couldn't alloc memory.");
    fatal_exit(10);
  }
  return p;
}

void release_engine_memory() {
  release_free_blocks();
  guarded_failures = GuardedFailures{};
}

// Only forgets the blocks and frees none, so it is for a new pool or one just released.
void pool_init(MemBlockPool* pool) {
  pool->first = nullptr;
  pool->bytes_held = 0;
}

void* pool_alloc(MemBlockPool* pool, size_t size) {
  // Rounds up to a multiple of 8, so 13 becomes 16 and the next piece stays 8-aligned.
  size = (size + 7) & ~size_t{7};
  MemBlock* b = pool->first;
  // Only the first block is tried; room left in the blocks behind it stays unused until the
  // release.
  if (b != nullptr && size <= b->capacity - b->used) {
    void* p = b->data + b->used;
    b->used += (uint32_t)size;
    return p;
  }
  // An oversized request gets a block of exactly its own size, which is full at once, so the next
  // nonempty request takes another block.
  if (size > kPoolBlockSize) {
    b = new_block((uint32_t)size);
  } else if (free_list != nullptr) {
    b = free_list;
    free_list = b->next;
    b->used = 0;
  } else {
    b = new_block(kPoolBlockSize);
  }
  b->next = pool->first;
  pool->first = b;
  pool->bytes_held += b->capacity;
  b->used = (uint32_t)size;
  return b->data;
}

char* pool_strdup(MemBlockPool* pool, const char* text) {
  size_t n = std::strlen(text) + 1;
  char* p = static_cast<char*>(pool_alloc(pool, n));
  std::memcpy(p, text, n);
  return p;
}

void pool_release(MemBlockPool* pool) {
  // Every pointer handed out by the pool becomes invalid here. Standard blocks stay allocated on
  // the free list until release_free_blocks.
  MemBlock* b = pool->first;
  while (b != nullptr) {
    MemBlock* next = b->next;
    if (b->capacity > kPoolBlockSize) {
      std::free(b);
    } else {
      b->next = free_list;
      free_list = b;
    }
    b = next;
  }
  pool_init(pool);
}

int release_free_blocks() {
  int n = 0;
  while (free_list != nullptr) {
    MemBlock* next = free_list->next;
    std::free(free_list);
    free_list = next;
    n++;
  }
  return n;
}

int free_block_count() {
  int n = 0;
  for (MemBlock* b = free_list; b != nullptr; b = b->next) n++;
  return n;
}

uint32_t pool_first_capacity(const MemBlockPool* pool) { return pool->first ? pool->first->capacity : 0; }
uint32_t pool_first_used(const MemBlockPool* pool) { return pool->first ? pool->first->used : 0; }

void membuf_init(MemBuffer* buf) { *buf = MemBuffer{}; }

static MemBufferNode* membuf_new_node(MemBuffer* buf) {
  // A node fills a whole standard block, so each one takes a block to itself.
  auto* node = static_cast<MemBufferNode*>(pool_alloc(&buf->pool, sizeof(MemBufferNode)));
  node->next = nullptr;
  node->size = 0;
  node->pos = 0;
  return node;
}

void membuf_append(MemBuffer* buf, const void* data, long len) {
  if (len <= 0) return;
  const char* src = static_cast<const char*>(data);
  buf->total_size += len;
  if (buf->head == nullptr) buf->head = buf->tail = buf->cur = membuf_new_node(buf);
  while (len > 0) {
    // A node is added only when the tail is full and bytes remain: 10000 bytes into an empty
    // buffer become 8176 and 1824.
    if (buf->tail->size == kMemBufferNodeData) {
      MemBufferNode* node = membuf_new_node(buf);
      buf->tail->next = node;
      buf->tail = node;
    }
    long room = kMemBufferNodeData - buf->tail->size;
    long n = len < room ? len : room;
    std::memcpy(buf->tail->data + buf->tail->size, src, n);
    buf->tail->size += (uint32_t)n;
    src += n;
    len -= n;
  }
}

void membuf_rewind(MemBuffer* buf) {
  if (buf->head == nullptr) return;
  buf->cur = buf->head;
  // Resetting the head is enough, because membuf_walk resets each later node as it enters it.
  buf->cur->pos = 0;
}

// Shared walk of read and skip: copies when out is not null.
static long membuf_walk(MemBuffer* buf, char* out, long n) {
  if (buf->head == nullptr || n <= 0) return 0;
  if (buf->cur == nullptr) membuf_rewind(buf);
  long done = 0;
  MemBufferNode* p = buf->cur;
  while (done < n) {
    if (p->pos == p->size) {
      // At the end of the data the walk stops short and returns the smaller count. cur stays on
      // this node, so bytes appended later can be read from there.
      if (p->next == nullptr) break;
      p = p->next;
      p->pos = 0;
      buf->cur = p;
      continue;
    }
    long take = (long)(p->size - p->pos);
    if (take > n - done) take = n - done;
    if (out) std::memcpy(out + done, p->data + p->pos, take);
    p->pos += (uint32_t)take;
    done += take;
  }
  return done;
}

long membuf_read(MemBuffer* buf, void* out, long n) { return membuf_walk(buf, static_cast<char*>(out), n); }
long membuf_skip(MemBuffer* buf, long n) { return membuf_walk(buf, nullptr, n); }

void membuf_free(MemBuffer* buf) {
  pool_release(&buf->pool);
  membuf_init(buf);
}

void strtab_init(StringTable* table) { *table = StringTable{}; }

StringTableNode* strtab_add(StringTable* table, const char* text, int len) {
  if (len < 0) len = 0;
  // The text runs on past the one-byte array in the struct, so the size is the link, len
  // characters and the terminator. With a null text the same room is reserved but the string
  // starts empty.
  auto* node = static_cast<StringTableNode*>(pool_alloc(&table->pool, sizeof(StringTableNode*) + len + 1));
  node->next = nullptr;
  if (text != nullptr) {
    std::memcpy(node->text, text, len);
    node->text[len] = '\0';
  } else {
    node->text[0] = '\0';
  }
  if (table->head == nullptr)
    table->head = table->tail = node;
  else
    table->tail = table->tail->next = node;
  table->count++;
  return node;
}

char** strtab_to_array(StringTable* table) {
  if (table->head == nullptr) return nullptr;
  // Count the nodes themselves: the 16-bit count wraps past 65535 strings.
  size_t total = 0, nodes = 0;
  for (StringTableNode* p = table->head; p; p = p->next) {
    total += std::strlen(p->text) + 1;
    nodes++;
  }
  // Two allocations: the pointers with a closing null, and one block for all texts. The texts are
  // copied, so the table's pool can be released below.
  auto** array = static_cast<char**>(guarded_large_malloc((nodes + 1) * sizeof(char*)));
  char* block = static_cast<char*>(guarded_large_malloc(total));
  int i = 0;
  for (StringTableNode* p = table->head; p; p = p->next) {
    size_t n = std::strlen(p->text) + 1;
    std::memcpy(block, p->text, n);
    array[i++] = block;
    block += n;
  }
  array[i] = nullptr;
  strtab_free(table);
  return array;
}

void strtab_free_array(char** array) {
  if (array == nullptr) return;
  // The first pointer is the start of the block that holds every text, so this frees them all.
  std::free(array[0]);
  std::free(array);
}

void strtab_free(StringTable* table) {
  pool_release(&table->pool);
  strtab_init(table);
}
