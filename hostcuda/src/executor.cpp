// Kernel execution on the CPU: one fiber per GPU thread.
//
// A block runs to completion on the launching OS thread. Its threads are
// fibers on stacks of their own; a fiber runs until it returns, reaches
// __syncthreads() or reaches a warp operation, and then switches straight to
// the next fiber that can go on (no trip through a scheduler). The barrier
// counts live threads, so a thread that has returned counts as arrived; a
// warp operation is a meeting of the lanes of one warp only. When no fiber of
// the block can go on while some have not returned, the block is stuck: the
// launch is reported as failed instead of hanging.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/context/detail/fcontext.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hostcuda/kernel.h"
#include "internal.h"
#include "stream_capture.h"
#include "stream_order.h"

#if defined(__SANITIZE_ADDRESS__)
#define HOSTCUDA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTCUDA_ASAN 1
#endif
#endif
#ifdef HOSTCUDA_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define HOSTCUDA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HOSTCUDA_TSAN 1
#endif
#endif
#ifdef HOSTCUDA_TSAN
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define HOSTCUDA_VALGRIND 1
#endif

namespace hostcuda {

thread_local ThreadBuiltins current_builtins HOSTCUDA_STATIC_TLS{};

namespace detail {
namespace {

namespace bctx = boost::context::detail;

constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kWarpSize = 32;
constexpr std::size_t kMaxDynamicSharedBytes = 48 * 1024;
constexpr unsigned kStackColours = 64;  // one per cache line of a 4 KiB page
#ifdef HOSTCUDA_ASAN
constexpr std::size_t kStackBytes = 256 * 1024;  // instrumented frames are larger
#else
constexpr std::size_t kStackBytes = 64 * 1024;
#endif

std::atomic<int> thread_order{0};
std::atomic<unsigned> thread_order_seed{0};
std::atomic<long long> total_switches{0};
std::atomic<long long> total_launches{0};
std::mutex launch_count_mutex;
std::unordered_map<const void*, long long> launch_counts;

// A fiber stack with an inaccessible guard page below it, so that an overflow
// faults at once instead of overwriting a neighbour.
class FiberStack {
 public:
  FiberStack() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    mapping_bytes_ = kStackBytes + page;
    mapping_ = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) throw std::bad_alloc();
    mprotect(mapping_, page, PROT_NONE);
    bottom_ = static_cast<char*>(mapping_) + page;
#ifdef HOSTCUDA_VALGRIND
    valgrind_id_ = VALGRIND_STACK_REGISTER(bottom_, bottom_ + kStackBytes);
#endif
#ifdef HOSTCUDA_TSAN
    tsan_fiber_ = __tsan_create_fiber(0);
#endif
  }
  FiberStack(const FiberStack&) = delete;
  FiberStack& operator=(const FiberStack&) = delete;
  ~FiberStack() {
#ifdef HOSTCUDA_TSAN
    __tsan_destroy_fiber(tsan_fiber_);
#endif
#ifdef HOSTCUDA_VALGRIND
    VALGRIND_STACK_DEREGISTER(valgrind_id_);
#endif
#ifdef HOSTCUDA_ASAN
    // The frames that ran here leave their redzones poisoned in the shadow,
    // which munmap does not clear: memory mapped later at these addresses
    // (Python's arenas, say) would report false overflows.
    __asan_unpoison_memory_region(bottom_, kStackBytes);
#endif
    munmap(mapping_, mapping_bytes_);
  }
  char* bottom() const { return bottom_; }
  char* top() const { return bottom_ + kStackBytes; }
  void* tsan_fiber() const { return tsan_fiber_; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_bytes_ = 0;
  char* bottom_ = nullptr;
  void* tsan_fiber_ = nullptr;
#ifdef HOSTCUDA_VALGRIND
  unsigned valgrind_id_ = 0;
#endif
};

// Dynamic shared memory is handed out with the alignment of a double2.
struct alignas(16) SharedChunk {
  unsigned char bytes[16];
};

enum class Wait : unsigned char { kNone, kBarrier, kWarp, kDone };

struct Fiber {
  bctx::fcontext_t context = nullptr;
  bool started = false;
  unsigned stack = 0;  // index of the stack the thread runs on
  uint3 thread_idx{};
  unsigned warp = 0;
  unsigned lane = 0;
  Wait wait = Wait::kNone;
  unsigned wait_generation = 0;
  void* fake_stack = nullptr;  // AddressSanitizer's, while switched out
};

// The meeting point of the lanes of one warp. Rounds alternate between two
// buffers: a lane can only start round g + 2 after every lane has arrived at
// round g + 1, that is after every lane has read round g.
struct Warp {
  unsigned generation = 0;
  unsigned arrived = 0;
  unsigned live = 0;  // lanes that exist and have not returned
  unsigned round_mask[2] = {0, 0};
  std::uint64_t values[2][kWarpSize] = {};
};

// What the sanitizers must be told about the context a switch goes to.
struct StackBounds {
  const void* bottom = nullptr;
  std::size_t size = 0;
  void* tsan_fiber = nullptr;
};

StackBounds this_thread_stack() {
  StackBounds bounds;
#ifdef HOSTCUDA_TSAN
  bounds.tsan_fiber = __tsan_get_current_fiber();
#endif
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) {
      bounds.bottom = address;
      bounds.size = size;
    }
    pthread_attr_destroy(&attr);
  }
  return bounds;
}

// One launch: its configuration, the next block to run and its first failure.
struct GridJob {
  dim3 grid, block;
  std::size_t shared_bytes = 0;
  void (*body)(void*) = nullptr;
  void* arg = nullptr;
  unsigned long long total_blocks = 0;
  std::atomic<unsigned long long> next_block{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  cudaError_t error = cudaSuccess;
  std::string failure;

  void fail(cudaError_t e, std::string what) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    if (error == cudaSuccess) {
      error = e;
      failure = std::move(what);
    }
    failed.store(true, std::memory_order_relaxed);
  }
};

class Executor;

// The executor of this OS thread while it runs blocks; kernels reach it
// through here.
thread_local Executor* running_executor HOSTCUDA_STATIC_TLS = nullptr;

class Executor {
 public:
  static Executor& for_this_thread() {
    thread_local Executor executor;
    return executor;
  }

  // Runs blocks of `job` until none is left or one has failed. Several
  // threads may serve one job, each with its own executor.
  void run(GridJob& job) {
    running_executor = this;
    struct NotRunningOnExit {
      Executor* executor;
      ~NotRunningOnExit() {
        total_switches.fetch_add(executor->switches_, std::memory_order_relaxed);
        executor->switches_ = 0;
        running_executor = nullptr;
      }
    } not_running_on_exit{this};
    body_ = job.body;
    arg_ = job.arg;
    threads_ = job.block.x * job.block.y * job.block.z;
    try {
      prepare(job.block, job.shared_bytes);
    } catch (const std::bad_alloc&) {
      job.fail(cudaErrorMemoryAllocation, "no memory for fiber stacks or shared memory");
      return;
    }
    current_builtins.grid_dim = job.grid;
    current_builtins.block_dim = job.block;
    current_builtins.dynamic_shared = job.shared_bytes > 0 ? static_cast<void*>(shared_memory_.data()) : nullptr;
    const unsigned long long per_plane = static_cast<unsigned long long>(job.grid.x) * job.grid.y;
    while (!job.failed.load(std::memory_order_relaxed)) {
      const unsigned long long b = job.next_block.fetch_add(1, std::memory_order_relaxed);
      if (b >= job.total_blocks) break;
      current_builtins.block_idx =
          uint3{static_cast<unsigned>(b % job.grid.x), static_cast<unsigned>(b % per_plane / job.grid.x),
                static_cast<unsigned>(b / per_plane)};
      if (job.shared_bytes > 0) std::memset(current_builtins.dynamic_shared, 0xff, job.shared_bytes);
      run_block(job);
    }
  }

  void barrier() {
    Fiber& self = fibers_[current_];
    if (++barrier_arrived_ == live_) {
      release_barrier();
      return;
    }
    self.wait = Wait::kBarrier;
    self.wait_generation = barrier_generation_;
    switch_away();
    self.wait = Wait::kNone;
  }

  // One meeting in place of the many barriers or warp rounds of a reduction
  // tree: the values wait in thread order until the barrier releases, which
  // reduces them once. The result stays readable until every thread has
  // resumed, since the next meeting needs all of them.
  double reduce(double value, double (*combine)(double* values, unsigned count)) {
    reduce_values_[current_] = value;
    if (reduce_arrived_++ == 0) {
      reduce_combine_ = combine;
    } else if (reduce_combine_ != combine) {
      reduce_mismatch_ = true;
    }
    barrier();
    return reduce_result_;
  }

  // Meets the other participating lanes of the caller's warp; returns the
  // buffer that holds the round's contributions.
  unsigned meet_warp(unsigned mask, std::uint64_t value) {
    Fiber& self = fibers_[current_];
    Warp& warp = warps_[self.warp];
    const unsigned round = warp.generation & 1u;
    if (warp.arrived == 0) warp.round_mask[round] = (mask & warp.live) | (1u << self.lane);
    warp.values[round][self.lane] = value;
    if (++warp.arrived >= static_cast<unsigned>(std::popcount(warp.round_mask[round] & warp.live))) {
      release_warp(warp);
      return round;
    }
    self.wait = Wait::kWarp;
    self.wait_generation = warp.generation;
    switch_away();
    self.wait = Wait::kNone;
    return round;
  }

  std::uint64_t exchange(unsigned mask, std::uint64_t value, int source) {
    const unsigned round = meet_warp(mask, value);
    const Warp& warp = warps_[fibers_[current_].warp];
    if (source < 0 || source >= static_cast<int>(kWarpSize) || !(warp.round_mask[round] >> source & 1u)) return value;
    return warp.values[round][source];
  }

  unsigned ballot(unsigned mask, bool predicate) {
    const unsigned round = meet_warp(mask, predicate ? 1 : 0);
    const Warp& warp = warps_[fibers_[current_].warp];
    unsigned bits = 0;
    for (unsigned lane = 0; lane < kWarpSize; ++lane)
      if ((warp.round_mask[round] >> lane & 1u) && warp.values[round][lane] != 0) bits |= 1u << lane;
    return bits;
  }

  unsigned lane() const { return fibers_[current_].lane; }

 private:
  Executor() : scheduler_stack_(this_thread_stack()) {}

  void prepare(dim3 block, std::size_t shared_bytes) {
    while (stacks_.size() < threads_) stacks_.push_back(std::make_unique<FiberStack>());
    fibers_.assign(threads_, Fiber{});
    for (unsigned t = 0; t < threads_; ++t) {
      fibers_[t].thread_idx = uint3{t % block.x, (t / block.x) % block.y, t / (block.x * block.y)};
      fibers_[t].warp = t / kWarpSize;
      fibers_[t].lane = t % kWarpSize;
    }
    warps_.assign((threads_ + kWarpSize - 1) / kWarpSize, Warp{});
    reduce_values_.resize(threads_);
    order_.resize(threads_);
    position_.resize(threads_);
    if (shared_bytes > shared_memory_.size() * sizeof(SharedChunk))
      shared_memory_.resize((shared_bytes + sizeof(SharedChunk) - 1) / sizeof(SharedChunk));
  }

  void reset_block() {
    for (unsigned t = 0; t < threads_; ++t) {
      Fiber& f = fibers_[t];
      f.started = false;
      f.wait = Wait::kNone;
      f.wait_generation = 0;
      f.fake_stack = nullptr;
    }
    for (unsigned w = 0; w < warps_.size(); ++w) {
      warps_[w] = Warp{};
      const unsigned lanes = std::min(kWarpSize, threads_ - w * kWarpSize);
      warps_[w].live = lanes == kWarpSize ? ~0u : (1u << lanes) - 1u;
    }
    live_ = threads_;
    barrier_arrived_ = 0;
    barrier_generation_ = 0;
    reduce_arrived_ = 0;
    reduce_mismatch_ = false;
    reduce_failed_ = false;
    std::iota(order_.begin(), order_.end(), 0u);
    const int mode = thread_order.load(std::memory_order_relaxed);
    if (mode == 1) std::reverse(order_.begin(), order_.end());
    if (mode == 2) {
      const uint3 b = current_builtins.block_idx;
      std::mt19937 random(thread_order_seed.load(std::memory_order_relaxed) ^ (b.x * 73856093u) ^ (b.y * 19349663u) ^
                          (b.z * 83492791u));
      std::shuffle(order_.begin(), order_.end(), random);
    }
    for (unsigned p = 0; p < threads_; ++p) position_[order_[p]] = p;
  }

  void run_block(GridJob& job) {
    reset_block();
    threw_ = false;
    enter(order_[0], &scheduler_context_, &scheduler_fake_stack_);
    if (threw_) {
      job.fail(cudaErrorLaunchFailure, "a thread of the kernel threw an exception");
    } else if (reduce_failed_) {
      const uint3 b = current_builtins.block_idx;
      job.fail(cudaErrorLaunchFailure, "block (" + std::to_string(b.x) + "," + std::to_string(b.y) + "," +
                                           std::to_string(b.z) +
                                           ") reached a block-wide reduction without all of its threads");
    } else if (live_ > 0) {
      unsigned at_barrier = 0, at_warp = 0;
      for (const Fiber& f : fibers_) {
        at_barrier += f.wait == Wait::kBarrier;
        at_warp += f.wait == Wait::kWarp;
      }
      const uint3 b = current_builtins.block_idx;
      // A GPU would hang here until its watchdog ends the launch.
      job.fail(cudaErrorLaunchTimeout, "block (" + std::to_string(b.x) + "," + std::to_string(b.y) + "," +
                                           std::to_string(b.z) + ") is stuck: " + std::to_string(at_barrier) +
                                           " threads wait at __syncthreads() and " + std::to_string(at_warp) +
                                           " at a warp operation that cannot complete");
    }
  }

  // A thread that has not started yet needs no switch: it runs on the stack
  // of the thread that just returned, as a plain call. Kernels without
  // barriers and warp operations so cost one call per thread.
  static void fiber_entry(bctx::transfer_t from) {
    Executor& self = *running_executor;
    self.resumed(from, nullptr);
    for (;;) {
      try {
        self.body_(self.arg_);
      } catch (...) {
        self.threw_ = true;
      }
      self.retire_current();
      const int next = self.pick_next();
      if (next < 0 || self.fibers_[next].started) break;
      Fiber& fresh = self.fibers_[next];
      fresh.started = true;
      fresh.stack = self.fibers_[self.current_].stack;
      self.current_ = static_cast<unsigned>(next);
      current_builtins.thread_idx = fresh.thread_idx;
    }
    self.switch_to(self.pick_next(), true);
    __builtin_unreachable();
  }

  void retire_current() {
    Fiber& self = fibers_[current_];
    self.wait = Wait::kDone;
    --live_;
    Warp& warp = warps_[self.warp];
    warp.live &= ~(1u << self.lane);
    if (barrier_arrived_ > 0 && barrier_arrived_ == live_) release_barrier();
    const unsigned round = warp.generation & 1u;
    if (warp.arrived > 0 && warp.arrived >= static_cast<unsigned>(std::popcount(warp.round_mask[round] & warp.live)))
      release_warp(warp);
  }

  void release_barrier() {
    if (reduce_arrived_ > 0) {
      // A reduction counts every thread of the block; one that has returned
      // or waits at another barrier would leave its value undefined.
      if (reduce_arrived_ != threads_ || reduce_mismatch_) {
        reduce_failed_ = true;
        reduce_result_ = std::numeric_limits<double>::quiet_NaN();
      } else {
        reduce_result_ = reduce_combine_(reduce_values_.data(), threads_);
      }
      reduce_arrived_ = 0;
      reduce_mismatch_ = false;
    }
    barrier_arrived_ = 0;
    ++barrier_generation_;
  }

  static void release_warp(Warp& warp) {
    warp.arrived = 0;
    ++warp.generation;
  }

  bool runnable(const Fiber& f) const {
    switch (f.wait) {
      case Wait::kNone: return true;
      case Wait::kBarrier: return f.wait_generation != barrier_generation_;
      case Wait::kWarp: return f.wait_generation != warps_[f.warp].generation;
      case Wait::kDone: return false;
    }
    return false;
  }

  // The next fiber to run after the current one: at a warp operation the
  // other lanes of the warp first (the rest of the block may be parked at a
  // barrier), otherwise the next in start order.
  int pick_next() const {
    const Fiber& self = fibers_[current_];
    if (self.wait == Wait::kWarp) {
      const unsigned base = self.warp * kWarpSize;
      const unsigned lanes = std::min(kWarpSize, threads_ - base);
      unsigned lane = self.lane;
      for (unsigned k = 1; k < lanes; ++k) {
        if (++lane == lanes) lane = 0;
        if (runnable(fibers_[base + lane])) return static_cast<int>(base + lane);
      }
    }
    unsigned p = position_[current_];
    for (unsigned k = 1; k < threads_; ++k) {
      if (++p == threads_) p = 0;
      if (runnable(fibers_[order_[p]])) return static_cast<int>(order_[p]);
    }
    return -1;
  }

  // Parks the current thread (it waits at a barrier or warp operation).
  void switch_away() { switch_to(pick_next(), false); }

  // Leaves the current thread for thread `next`, or for the scheduler when
  // no thread can go on (next < 0). A finished thread leaves for good.
  void switch_to(int next, bool finished) {
    Fiber& self = fibers_[current_];
    bctx::fcontext_t* save = finished ? &finished_context_ : &self.context;
    void** fake = finished ? nullptr : &self.fake_stack;
    if (next < 0) {
      jump(scheduler_context_, save, fake, scheduler_stack_);
    } else {
      enter(static_cast<unsigned>(next), save, fake);
    }
  }

  // Switches to thread `t`, on a stack of its own if it has not started.
  void enter(unsigned t, bctx::fcontext_t* save, void** fake) {
    Fiber& target = fibers_[t];
    if (!target.started) {
      target.started = true;
      target.stack = t;
      // Stacks are 68 KiB apart, so their tops would all fall in the same
      // cache set; starting each a few lines lower spreads the hot frames.
      const std::size_t stagger = (t % kStackColours) * 64;
      target.context = bctx::make_fcontext(stacks_[t]->top() - stagger, kStackBytes - stagger, &fiber_entry);
    }
    current_ = t;
    current_builtins.thread_idx = target.thread_idx;
    const FiberStack& stack = *stacks_[target.stack];
    jump(target.context, save, fake, StackBounds{stack.bottom(), kStackBytes, stack.tsan_fiber()});
  }

  // Switches to `target`, leaving the caller's context in *save. Returns
  // when somebody switches back.
  void jump(bctx::fcontext_t target, bctx::fcontext_t* save, void** fake_stack, StackBounds target_stack) {
    ++switches_;
#ifdef HOSTCUDA_ASAN
    __sanitizer_start_switch_fiber(fake_stack, target_stack.bottom, target_stack.size);
#else
    (void)fake_stack;
#endif
#ifdef HOSTCUDA_TSAN
    __tsan_switch_to_fiber(target_stack.tsan_fiber, 0);
#endif
    (void)target_stack;
    const bctx::transfer_t from = bctx::jump_fcontext(target, save);
    resumed(from, fake_stack != nullptr ? *fake_stack : nullptr);
  }

  // The side that was switched to stores the context of the side that left.
  void resumed(bctx::transfer_t from, void* fake_stack) {
    *static_cast<bctx::fcontext_t*>(from.data) = from.fctx;
#ifdef HOSTCUDA_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#else
    (void)fake_stack;
#endif
  }

  void (*body_)(void*) = nullptr;
  void* arg_ = nullptr;
  unsigned threads_ = 0;
  unsigned live_ = 0;
  unsigned barrier_arrived_ = 0;
  unsigned barrier_generation_ = 0;
  unsigned current_ = 0;
  bool threw_ = false;
  unsigned reduce_arrived_ = 0;
  bool reduce_mismatch_ = false;
  bool reduce_failed_ = false;
  double (*reduce_combine_)(double*, unsigned) = nullptr;
  double reduce_result_ = 0.0;
  long long switches_ = 0;
  std::vector<std::unique_ptr<FiberStack>> stacks_;
  std::vector<Fiber> fibers_;
  std::vector<Warp> warps_;
  std::vector<double> reduce_values_;
  std::vector<unsigned> order_;
  std::vector<unsigned> position_;
  std::vector<SharedChunk> shared_memory_;
  bctx::fcontext_t scheduler_context_ = nullptr;
  bctx::fcontext_t finished_context_ = nullptr;
  void* scheduler_fake_stack_ = nullptr;
  StackBounds scheduler_stack_;
};

// Threads that run blocks of a launch beside the launching thread. A launch
// that finds them busy (a second host thread is launching) or is too small to
// pay for waking them runs on the launching thread alone. The launching thread
// never waits for a helper that has not joined yet: on a loaded machine a
// woken thread may get its first time slice milliseconds later, when the
// blocks are long done, and every launch would pay that delay.
class BlockWorkers {
 public:
  // Never destroyed: the helpers sleep until the process ends, and no exit
  // handler waits for them (in a forked child they do not even exist).
  static BlockWorkers& instance() {
    static BlockWorkers* workers = new BlockWorkers;
    return *workers;
  }

  void run(GridJob& job) {
    // A forked child inherits this object but not its threads.
    if (getpid() != owner_) {
      Executor::for_this_thread().run(job);
      return;
    }
    std::unique_lock<std::mutex> own(in_use_, std::try_to_lock);
    const unsigned long long fibers = job.total_blocks * job.block.x * job.block.y * job.block.z;
    const int helpers =
        std::min<long long>(wanted_.load(std::memory_order_relaxed), static_cast<long long>(job.total_blocks) - 1);
    if (!own.owns_lock() || helpers <= 0 || fibers < kMinFibersToShare) {
      Executor::for_this_thread().run(job);
      return;
    }
    resize(helpers);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      participants_ = helpers;
      busy_ = 0;
      ++epoch_;
    }
    wake_.notify_all();
    Executor::for_this_thread().run(job);
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = nullptr;  // helpers that wake from now on find nothing to join
    done_.wait(lock, [&] { return busy_ == 0; });
  }

  void set_wanted(int helpers) { wanted_.store(std::max(helpers, 0), std::memory_order_relaxed); }

 private:
  static constexpr unsigned long long kMinFibersToShare = 8192;

  BlockWorkers() : owner_(getpid()) {
    const unsigned cores = std::thread::hardware_concurrency();
    wanted_.store(cores > 1 ? static_cast<int>(cores) - 1 : 0);
  }

  // Only the first `participants_` workers take part in a job; extra ones sleep.
  void resize(int helpers) {
    while (static_cast<int>(threads_.size()) < helpers) {
      const int index = static_cast<int>(threads_.size());
      threads_.emplace_back([this, index] { work(index); });
    }
  }

  void work(int index) {
    unsigned long long seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return epoch_ != seen && index < participants_; });
      seen = epoch_;
      GridJob* job = job_;
      if (job == nullptr) continue;
      ++busy_;
      lock.unlock();
      Executor::for_this_thread().run(*job);
      lock.lock();
      if (--busy_ == 0) done_.notify_all();
    }
  }

  std::mutex in_use_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  GridJob* job_ = nullptr;
  int participants_ = 0;
  int busy_ = 0;  // helpers that joined the job and still run its blocks
  unsigned long long epoch_ = 0;
  const pid_t owner_;
  std::atomic<int> wanted_{0};
};

bool valid_configuration(dim3 grid, dim3 block) {
  if (block.x == 0 || block.y == 0 || block.z == 0 || grid.x == 0 || grid.y == 0 || grid.z == 0) return false;
  if (block.x > 1024 || block.y > 1024 || block.z > 64) return false;
  if (static_cast<unsigned long long>(block.x) * block.y * block.z > kMaxThreadsPerBlock) return false;
  return grid.x <= 2147483647u && grid.y <= 65535u && grid.z <= 65535u;
}

// Why the kernel would fault on a pointer argument, or empty: memory of
// another device (a GPU without peer access faults on it), or stream-ordered
// memory outside its span in stream order.
std::string faulting_pointer(const KernelCall& call, int device) {
  const auto pointers = call.pointer_arguments();
  for (std::size_t k = 0; k < pointers.size(); ++k) {
    const MemoryOwner owner = owner_of(pointers[k]);
    if (owner.kind == MemoryKind::device && owner.device != device)
      return "a pointer argument of a kernel on device " + std::to_string(device) + " is memory of device " +
             std::to_string(owner.device);
    if (const std::string why = stream_order_fault(pointers[k]); !why.empty())
      return "a pointer argument of a kernel on device " + std::to_string(device) + " " + why;
  }
  return {};
}

void count_launch(const void* kernel) {
  total_launches.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(launch_count_mutex);
  ++launch_counts[kernel];
}

}  // namespace

void count_graph_launch(const std::vector<const void*>& kernels) {
  total_launches.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(launch_count_mutex);
  for (const void* kernel : kernels) ++launch_counts[kernel];
}
}  // namespace detail

void syncthreads() { detail::running_executor->barrier(); }

double block_reduce(double value, double (*combine)(double* values, unsigned count)) {
  return detail::running_executor->reduce(value, combine);
}

void syncwarp(unsigned mask) { detail::running_executor->meet_warp(mask, 0); }

std::uint64_t warp_exchange(unsigned mask, std::uint64_t value, int source) {
  return detail::running_executor->exchange(mask, value, source);
}

unsigned warp_ballot(unsigned mask, bool predicate) { return detail::running_executor->ballot(mask, predicate); }

unsigned lane_id() { return detail::running_executor->lane(); }

cudaError_t launch_kernel(const void* kernel, dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                          std::shared_ptr<const KernelCall> call) {
  using namespace detail;
  CUstream_st* s = resolve_stream(stream);
  if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
  if (!valid_configuration(grid, block)) return fail(cudaErrorInvalidConfiguration);
  if (shared_bytes > kMaxDynamicSharedBytes) return fail(cudaErrorInvalidValue);
  if (const cudaError_t error = enter(HOSTCUDA_CALL_LAUNCH)) return fail(error);
  // The CUDA runtime refuses a launch into a stream of another device.
  if (s->device != current_device()) return fail(cudaErrorInvalidResourceHandle);
  if (running_executor != nullptr) return fail(cudaErrorLaunchFailure);  // no launches from kernels
  const int device = s->device;
  auto work = [device, grid, block, shared_bytes, call = std::move(call)] {
    // A faulted device runs nothing more.
    if (sticky_error(device) != cudaSuccess) return;
    if (const std::string fault = faulting_pointer(*call, device); !fault.empty()) {
      poison_device(device, cudaErrorIllegalAddress, fault);
      return;
    }
    GridJob job;
    job.grid = grid;
    job.block = block;
    job.shared_bytes = shared_bytes;
    job.body = [](void* p) { static_cast<const KernelCall*>(p)->run_thread(); };
    job.arg = const_cast<KernelCall*>(call.get());
    job.total_blocks = static_cast<unsigned long long>(grid.x) * grid.y * grid.z;
    BlockWorkers::instance().run(job);
    if (job.error != cudaSuccess) poison_device(device, job.error, job.failure);
  };
  // Recorded, the launch costs nothing yet: the graph's launch counts.
  if (is_capturing(s)) {
    record_node(s, kernel, std::move(work));
  } else {
    count_launch(kernel);
    submit(s, std::move(work));
  }
  return cudaSuccess;
}

}  // namespace hostcuda

extern "C" long long hostcuda_launch_count(const void* kernel) {
  using namespace hostcuda::detail;
  std::lock_guard<std::mutex> lock(launch_count_mutex);
  const auto it = launch_counts.find(kernel);
  return it == launch_counts.end() ? 0 : it->second;
}

extern "C" long long hostcuda_total_launches(void) {
  return hostcuda::detail::total_launches.load(std::memory_order_relaxed);
}

extern "C" void hostcuda_reset_launch_counts(void) {
  using namespace hostcuda::detail;
  std::lock_guard<std::mutex> lock(launch_count_mutex);
  launch_counts.clear();
  total_launches.store(0, std::memory_order_relaxed);
}

extern "C" long long hostcuda_fiber_switches(void) {
  return hostcuda::detail::total_switches.load(std::memory_order_relaxed);
}

extern "C" void hostcuda_set_thread_order(int order, unsigned seed) {
  hostcuda::detail::thread_order.store(order, std::memory_order_relaxed);
  hostcuda::detail::thread_order_seed.store(seed, std::memory_order_relaxed);
}

extern "C" void hostcuda_set_block_workers(int workers) {
  hostcuda::detail::BlockWorkers::instance().set_wanted(workers);
}
