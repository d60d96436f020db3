// The tensor operations: argument checks, outputs, the split of work over
// threads, and the fused linear layer. Part of libkavo_ops, so no Python.
#include <ATen/Parallel.h>
#include <ATen/core/grad_mode.h>
#include <sys/mman.h>
#include <torch/types.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kavo_fht_cpu.h"
#include "kavo_ops_cpu.h"
#include "kavo_trellis_cpu.h"

namespace kavo_ops {

using kavo_cpu::active;
using kavo_cpu::init_lut;

// Runs a scope under the default floating-point environment and gives the
// caller's back afterwards (see the floating-point note in
// kavo_trellis_cpu.h). Every thread that computes takes one: the worker
// threads of the parallel loop do not share the calling thread's settings,
// and an unmasked exception could otherwise trap inside a kernel.
class DefaultFpEnv {
 public:
  DefaultFpEnv() : saved_(_mm_getcsr()) { _mm_setcsr(kDefaultCsr); }
  ~DefaultFpEnv() { _mm_setcsr(saved_); }
  DefaultFpEnv(const DefaultFpEnv&) = delete;
  DefaultFpEnv& operator=(const DefaultFpEnv&) = delete;

 private:
  static constexpr unsigned kDefaultCsr = 0x1F80;
  unsigned saved_;
};

bool kernel_supported(int64_t m, int64_t k) {
  return m > 0 && k > 0 && (m & 31) == 0 && (k & 63) == 0;
}

int bits_from_packed(const at::Tensor& packed, bool allow_r1) {
  TORCH_CHECK(packed.dim() == 2,
              "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]");
  const int R = static_cast<int>(packed.size(1) / 16);
  const int lo = allow_r1 ? 1 : 2;
  TORCH_CHECK(R >= lo && R <= 4, "trellis CPU kernel supports R (bits/weight) ",
              lo, "-4, got ", R);
  TORCH_CHECK(packed.size(1) == 16 * static_cast<int64_t>(R),
              "trellis_packed columns must be a multiple of 16");
  return R;
}

// Shape checks shared by every operation that reads packed weights, after R
// is known: the (m, k) contract of the kernels, sizes that fit in 64 bits,
// and the tile count of the tensor.
void check_packed_shape(const at::Tensor& packed, int64_t m, int64_t k) {
  TORCH_CHECK(kernel_supported(m, k),
              "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (", m,
              ", ", k, ")");
  int64_t tiles = 0, elems = 0;
  TORCH_CHECK(!__builtin_mul_overflow(m / 16, k / 16, &tiles) &&
                  !__builtin_mul_overflow(m, k, &elems),
              "CPU trellis kernel: m * k overflows 64 bits, got (", m, ", ", k,
              ")");
  TORCH_CHECK(packed.size(0) == tiles, "trellis_packed rows ", packed.size(0),
              " != (m/16)*(k/16)");
}

const uint16_t* packed_words(const at::Tensor& packed) {
  return reinterpret_cast<const uint16_t*>(packed.data_ptr<int16_t>());
}

bool overlaps(const at::Tensor& a, const at::Tensor& b) {
  const auto* a0 = static_cast<const char*>(a.data_ptr());
  const auto* b0 = static_cast<const char*>(b.data_ptr());
  const auto* a1 = a0 + a.numel() * a.element_size();
  const auto* b1 = b0 + b.numel() * b.element_size();
  return a0 < b1 && b0 < a1;
}

// Large fresh buffers. On a machine that pays a fault for every 4 KiB page
// of new memory, first touch costs more than decoding into it; memory
// mapped at 2 MiB alignment and advised to use huge pages before it is
// touched faults once per 2 MiB instead. The advice is only a hint: where
// the kernel ignores it the memory is ordinary pages.
constexpr size_t kHugePage = size_t{2} << 20;

size_t huge_length(size_t bytes) {
  return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

// huge_length(bytes) bytes at 2 MiB alignment, or null; released with
// munmap(p, huge_length(bytes)).
void* map_huge(size_t bytes) {
  const size_t len = huge_length(bytes);
  void* raw = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (base + kHugePage - 1) & ~(kHugePage - 1);
  if (start > base) munmap(raw, start - base);
  const uintptr_t end = base + len + kHugePage;
  if (end > start + len)
    munmap(reinterpret_cast<void*>(start + len), end - (start + len));
  void* p = reinterpret_cast<void*>(start);
  madvise(p, len, MADV_HUGEPAGE);
  return p;
}

// Even huge pages cost a fault and a clearing on first touch (about half
// a decompress here), so the last freed mapping is kept, up to kKeepBytes,
// and handed to the next request that fits it without wasting more than
// half of it: repeated decompression of one shape touches no new memory.
constexpr size_t kKeepBytes = size_t{128} << 20;

struct KeptMapping {
  std::mutex mu;
  void* p = nullptr;
  size_t len = 0;
};

KeptMapping& kept() {
  static KeptMapping* k = new KeptMapping;  // never destroyed: deleters may
  return *k;                                // run during exit
}

void release_huge(void* p, size_t len) {
  KeptMapping& k = kept();
  if (len <= kKeepBytes) {
    std::lock_guard<std::mutex> lock(k.mu);
    std::swap(p, k.p);
    std::swap(len, k.len);
  }
  if (p != nullptr) munmap(p, len);
}

// At least *len bytes; *len becomes the length to release.
void* acquire_huge(size_t* len) {
  KeptMapping& k = kept();
  {
    std::lock_guard<std::mutex> lock(k.mu);
    if (k.p != nullptr && k.len >= *len && k.len / 2 <= *len) {
      void* p = k.p;
      *len = k.len;
      k.p = nullptr;
      return p;
    }
  }
  return map_huge(*len);
}

// An uninitialised contiguous tensor; from 2 MiB up it lives in huge-page
// advised memory of its own (or the kept mapping), given back when the
// tensor is freed.
at::Tensor empty_huge(at::IntArrayRef sizes, at::ScalarType dtype) {
  int64_t n = 1;
  for (int64_t s : sizes) n *= s;
  const size_t bytes = static_cast<size_t>(n) * at::elementSize(dtype);
  if (bytes < kHugePage) return torch::empty(sizes, torch::dtype(dtype));
  size_t len = huge_length(bytes);
  void* p = acquire_huge(&len);
  if (p == nullptr) throw std::bad_alloc();
  return torch::from_blob(
      p, sizes, [len](void* q) { release_huge(q, len); }, torch::dtype(dtype));
}

// The decompress operation's checks of packed, in its order; rebinds packed
// to its contiguous form and returns R.
int check_decompress_args(at::Tensor& packed, int64_t m, int64_t k,
                          bool allow_r1) {
  TORCH_CHECK(packed.device().is_cpu(), "trellis_packed must be a CPU tensor");
  TORCH_CHECK(packed.scalar_type() == at::kShort,
              "trellis_packed must be int16");
  packed = packed.contiguous();
  const int R = bits_from_packed(packed, allow_r1);
  check_packed_shape(packed, m, k);
  return R;
}

// The decompress operation without the floating-point guard, for callers
// that already hold one.
at::Tensor decompress_packed(at::Tensor packed, int64_t m, int64_t k,
                             bool allow_r1) {
  const int R = check_decompress_args(packed, m, k, allow_r1);
  init_lut();
  at::Tensor W = empty_huge({m, k}, at::kHalf);
  active().decompress(packed_words(packed),
                      reinterpret_cast<uint16_t*>(W.data_ptr<at::Half>()), m, k,
                      R);
  return W;
}

at::Tensor decompress_trellis_3inst_cpu(at::Tensor packed, int64_t m, int64_t k,
                                        bool allow_r1) {
  const DefaultFpEnv fp_env;
  return decompress_packed(packed, m, k, allow_r1);
}

at::Tensor lut_cpu() {
  init_lut();
  at::Tensor t = torch::empty({65536}, torch::dtype(torch::kHalf));
  std::memcpy(t.data_ptr<at::Half>(), kavo_cpu::g_lut16,
              sizeof kavo_cpu::g_lut16);
  return t;
}

void check_out_disjoint(const at::Tensor& out, const at::Tensor& x,
                        const at::Tensor& packed) {
  TORCH_CHECK(!overlaps(out, x) && !overlaps(out, packed),
              "out must not share memory with x or trellis_packed");
}

// An `out` follows the tensor library's rules for out= arguments: autograd
// cannot see through these kernels, so an out that requires a gradient is
// refused while gradients are recorded.
void check_out_grad(const at::Tensor& out, const char* op_name) {
  TORCH_CHECK(!(out.requires_grad() && at::GradMode::is_enabled()), op_name,
              "(): functions with out=... arguments don't support automatic "
              "differentiation, but one of the arguments requires grad.");
}

void transposed_panels(const kavo_cpu::ProductArgs& a);

// What the products do once x is validated (B contiguous float rows of k, or
// of m for the transposed product): check accumulate mode, the packed tensor
// and the output, then split the row blocks (the column groups when
// transposed) over the worker threads, each running `entry` of the active
// tier on its range. Callers hold the floating-point guard.
at::Tensor run_product(kavo_cpu::ProductFn kavo_cpu::Kernels::*entry,
                       const at::Tensor& x, at::Tensor packed, int64_t m,
                       int64_t k, int64_t B, double wscale,
                       const std::optional<at::Tensor>& out_opt, bool accum,
                       at::IntArrayRef new_shape, const char* out_message,
                       const char* op_name) {
  TORCH_CHECK(!accum || out_opt.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the "
              "initializer)");
  TORCH_CHECK(packed.device().is_cpu(), "trellis_packed must be a CPU tensor");
  packed = packed.contiguous();
  const int R = bits_from_packed(packed, accum);
  check_packed_shape(packed, m, k);
  init_lut();
  at::Tensor out =
      out_opt.has_value() ? *out_opt : torch::empty(new_shape, torch::kFloat);
  const bool transposed = entry == &kavo_cpu::Kernels::matmul_t;
  const int64_t width = transposed ? k : m;
  TORCH_CHECK(out.is_contiguous() && out.numel() == B * width &&
                  out.scalar_type() == at::kFloat && out.device().is_cpu(),
              out_message);
  const kavo_cpu::ProductFn fn = active().*entry;
  const kavo_cpu::ProductArgs args = {packed_words(packed),
                                      x.data_ptr<float>(),
                                      out.data_ptr<float>(),
                                      B,
                                      m,
                                      k,
                                      R,
                                      static_cast<float>(wscale),
                                      accum};
  check_out_disjoint(out, x, packed);
  check_out_grad(out, op_name);
  // Written in place: a tensor saved for backward and then overwritten here
  // must fail at backward, not give a wrong gradient. Bumped before the
  // write, so that an update autograd refuses (an inference tensor outside
  // inference mode) leaves out as it was.
  out.unsafeGetTensorImpl()->bump_version();
  if (transposed && B > 8) {
    transposed_panels(args);
    return out;
  }
  at::parallel_for(0, width / 32, 1, [&](int64_t r0, int64_t r1) {
    const DefaultFpEnv task_env;
    fn(args, r0, r1);
  });
  return out;
}

void check_batch(int64_t B) {
  TORCH_CHECK(B >= 1 && B <= 8, "fused CPU GEMM handles B <= 8 (got ", B,
              "); larger batches take the dense-transient path");
}

at::Tensor matvec_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m,
                                    int64_t k, double wscale,
                                    std::optional<at::Tensor> out_opt,
                                    bool accum) {
  const DefaultFpEnv fp_env;
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat,
              "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.numel() == k, "x must have k elements, got ", x.numel());
  x = x.contiguous();
  return run_product(&kavo_cpu::Kernels::matvec, x, packed, m, k, 1, wscale,
                     out_opt, accum, {m},
                     "out must be a contiguous CPU (m,) fp32 tensor",
                     "decode_matvec_trellis_3inst");
}

void check_batch_t(int64_t B) {
  TORCH_CHECK(B >= 1, "transposed CPU product needs B >= 1 (got ", B, ")");
}

// The two batched products before run_product: `rows` (named `name` in the
// messages) holds B float32 rows of the product's input width, `dim` ("k" or
// "m"); check_b judges B.
at::Tensor batched_product(kavo_cpu::ProductFn kavo_cpu::Kernels::*entry,
                           const char* name, const char* dim, at::Tensor rows,
                           int64_t width, void (*check_b)(int64_t),
                           at::Tensor packed, int64_t m, int64_t k,
                           double wscale, std::optional<at::Tensor> out_opt,
                           bool accum, int64_t out_width,
                           const char* out_message, const char* op_name) {
  const DefaultFpEnv fp_env;
  TORCH_CHECK(rows.device().is_cpu() && rows.scalar_type() == at::kFloat, name,
              " must be a CPU fp32 tensor");
  TORCH_CHECK(rows.dim() == 2 && rows.size(1) == width, name, " must be (B, ",
              dim, ")");
  const int64_t B = rows.size(0);
  check_b(B);
  rows = rows.contiguous();
  return run_product(entry, rows, packed, m, k, B, wscale, out_opt, accum,
                     {B, out_width}, out_message, op_name);
}

at::Tensor matmul_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m,
                                    int64_t k, double wscale,
                                    std::optional<at::Tensor> out_opt,
                                    bool accum) {
  return batched_product(&kavo_cpu::Kernels::matmul, "x", "k", x, k,
                         check_batch, packed, m, k, wscale, out_opt, accum, m,
                         "out must be a contiguous CPU (B, m) fp32 tensor",
                         "decode_matmul_trellis_3inst");
}

at::Tensor matmul_t_trellis_3inst_cpu(at::Tensor g, at::Tensor packed,
                                      int64_t m, int64_t k, double wscale,
                                      std::optional<at::Tensor> out_opt,
                                      bool accum) {
  return batched_product(&kavo_cpu::Kernels::matmul_t, "g", "m", g, m,
                         check_batch_t, packed, m, k, wscale, out_opt, accum, k,
                         "out must be a contiguous CPU (B, k) fp32 tensor",
                         "decode_matmul_t_trellis_3inst");
}

// Block tables index into rows: every block must be a power of two that lies
// inside a row of n elements. A block with bs <= 0 is a no-op.
void check_block_table(const at::Tensor& meta, int64_t n, const char* what) {
  const int* t = meta.data_ptr<int>();
  const kavo_cpu::BlockCheck c =
      kavo_cpu::check_block_table(t, meta.size(0), n);
  const int64_t offset = c.block < 0 ? 0 : t[4 * c.block];
  const int64_t bs = c.block < 0 ? 0 : t[4 * c.block + 1];
  TORCH_CHECK(c.fault != kavo_cpu::BLOCK_NOT_POW2, what, " block ", c.block,
              ": bs ", bs, " is not a power of two");
  TORCH_CHECK(c.fault != kavo_cpu::BLOCK_NEG_OFFSET, what, " block ", c.block,
              ": offset ", offset, " is negative");
  TORCH_CHECK(c.fault != kavo_cpu::BLOCK_PAST_END, what, " block ", c.block,
              ": offset ", offset, " + bs ", bs, " exceeds the row length ", n);
}

bool is_block_table(const at::Tensor& meta) {
  return meta.scalar_type() == at::kInt && meta.dim() == 2 &&
         meta.size(1) == 4 && meta.device().is_cpu();
}

at::Tensor blockdiag_fht_cpu(at::Tensor x, at::Tensor meta) {
  const DefaultFpEnv fp_env;
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat,
              "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.dim() == 2, "x must be (rows, n)");
  TORCH_CHECK(is_block_table(meta),
              "meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  at::Tensor mc = meta.contiguous();
  check_block_table(mc, x.size(1), "meta");
  at::Tensor out = x.contiguous().clone();
  kavo_cpu::blockdiag_fht_rows(out.data_ptr<float>(), out.size(0), out.size(1),
                               mc.data_ptr<int>(), mc.size(0));
  return out;
}

int64_t cpu_batch_max() {
  static const int64_t limit = [] {
    const char* s = std::getenv("KAVO_TRELLIS_CPU_BATCH_MAX");
    if (s == nullptr) return int64_t{8};
    const long long v = std::strtoll(s, nullptr, 10);
    return v < 1 ? int64_t{1} : static_cast<int64_t>(v);
  }();
  return limit;
}

// The dense path's panels: kPanelRows rows by kPanelCols columns of W as
// float32, turned for the layer (columns along the lines) and as they lie
// for the transposed product. The lines are padded by 16 floats, so that
// the panel product's strided reads spread over the cache sets. Either fits
// the second-level cache next to the batch rows it meets, and one 2 MiB
// huge page. The sizes depend on nothing but (m, k).
constexpr int64_t kPanelRows = 512;
constexpr int64_t kPanelCols = 256;
constexpr int64_t kTurnedLd = kPanelRows + 16;
constexpr int64_t kPanelLd = kPanelCols + 16;
static_assert(kTurnedLd * kPanelCols * sizeof(float) <= kHugePage &&
              kPanelRows * kPanelLd * sizeof(float) <= kHugePage);

// The panel workspace of the calling thread, kept for the thread's life so
// that later calls touch no new memory.
float* panel_workspace() {
  struct Workspace {
    void* p = map_huge(kHugePage);
    ~Workspace() {
      if (p != nullptr) munmap(p, kHugePage);
    }
  };
  thread_local Workspace ws;
  if (ws.p == nullptr) throw std::bad_alloc();
  return static_cast<float*>(ws.p);
}

// Runs work(ws, q) for every panel q < panels on the tensor library's
// threads, ws being the running thread's panel workspace. Workers take
// panels from a shared counter rather than fixed shares, so a worker that
// the system holds back leaves its panels to the others.
template <typename F>
void for_each_panel(int64_t panels, F&& work) {
  std::atomic<int64_t> next{0};
  const int64_t workers = std::min<int64_t>(at::get_num_threads(), panels);
  at::parallel_for(0, workers, 1, [&](int64_t, int64_t) {
    const DefaultFpEnv task_env;
    float* ws = panel_workspace();
    for (int64_t q; (q = next.fetch_add(1)) < panels;) work(ws, q);
  });
}

// y = (xr W^T) * wscale with W = W1 + inv_rs2 * W2 for batches above the
// limit, without ever holding W. The output rows are split into panels of
// kPanelRows, taken by the worker threads in turn; each worker decodes its
// panel a column range at a time into its own workspace, turned so that
// the panel rows lie along the vectors, adds stage 2 there, and continues the
// panel product's chains of all B rows over those columns; then it scales its
// part of y. Every element's arithmetic is fixed by k alone (and the panel
// decode is the same in every tier), so y is the same, bit for bit, for any
// number of threads and in every tier.
at::Tensor dense_panels(const at::Tensor& xr, const at::Tensor& packed,
                        const std::optional<at::Tensor>& packed2,
                        double inv_rs2, double wscale, int64_t m, int64_t k) {
  // The refusals and their order are those of decompressing stage 1, then
  // stage 2.
  at::Tensor p1 = packed, p2;
  const int R1 = check_decompress_args(p1, m, k, false);
  int R2 = 0;
  if (packed2.has_value()) {
    p2 = *packed2;
    R2 = check_decompress_args(p2, m, k, true);
  }
  const int64_t B = xr.size(0);
  at::Tensor y = torch::empty({B, m}, torch::kFloat);
  const kavo_cpu::Kernels& kern = active();
  const float* x = xr.data_ptr<float>();
  float* yp = y.data_ptr<float>();
  const uint16_t* w1 = packed_words(p1);
  const uint16_t* w2 = R2 != 0 ? packed_words(p2) : nullptr;
  const int64_t panels = (m + kPanelRows - 1) / kPanelRows;
  const float ws_f = static_cast<float>(wscale);
  for_each_panel(panels, [&](float* ws, int64_t q) {
    const int64_t r0 = q * kPanelRows;
    const int64_t rows = std::min(kPanelRows, m - r0);
    for (int64_t c0 = 0; c0 < k; c0 += kPanelCols) {
      const int64_t cols = std::min(kPanelCols, k - c0);
      kavo_cpu::PanelArgs pa = {w1, ws,        kTurnedLd, m,    k,     r0 / 32,
                                c0, c0 + cols, R1,        1.0f, false, true};
      kern.panel(pa, r0 / 32, (r0 + rows) / 32);
      if (R2 != 0) {
        pa.packed = w2;
        pa.R = R2;
        pa.scale = static_cast<float>(inv_rs2);
        pa.accum = true;
        kern.panel(pa, r0 / 32, (r0 + rows) / 32);
      }
      kern.panel_dot(
          {ws, kTurnedLd, x + c0, k, yp + r0, m, B, rows, cols, c0 > 0});
    }
    // The scale here rather than in a pass of its own over y: one
    // rounded multiply per element either way.
    for (int64_t b = 0; b < B; ++b)
      for (int64_t r = 0; r < rows; ++r) yp[b * m + r0 + r] *= ws_f;
  });
  return y;
}

// y (B x k) = wscale * x (B x m) W, or y += it, for batches above the fused
// kernel's eight rows, without ever holding W. The output columns are split
// into panels of kPanelCols, taken by the workers in turn; for its panel a
// worker walks the row panels in order, decodes each scaled by wscale (its
// columns already lie along the vectors) and continues the panel product's
// chains into y. Each element's chain depends on m alone, so y is the same,
// bit for bit, for any number of threads and in every tier.
void transposed_panels(const kavo_cpu::ProductArgs& a) {
  const kavo_cpu::Kernels& kern = active();
  const int64_t B = a.B, m = a.m, k = a.k;
  const int64_t panels = (k + kPanelCols - 1) / kPanelCols;
  for_each_panel(panels, [&](float* ws, int64_t q) {
    const int64_t c0 = q * kPanelCols;
    const int64_t cols = std::min(kPanelCols, k - c0);
    for (int64_t r0 = 0; r0 < m; r0 += kPanelRows) {
      const int64_t rows = std::min(kPanelRows, m - r0);
      const kavo_cpu::PanelArgs pa = {a.packed, ws,       kPanelLd, m,
                                      k,        r0 / 32,  c0,       c0 + cols,
                                      a.R,      a.wscale, false,    false};
      kern.panel(pa, r0 / 32, (r0 + rows) / 32);
      kern.panel_dot({ws, kPanelLd, a.x + r0, m, a.y + c0, k, B, cols, rows,
                      a.accum || r0 > 0});
    }
  });
}

at::Tensor checked_table(const at::Tensor& meta, int64_t n, const char* what) {
  TORCH_CHECK(is_block_table(meta), what,
              " must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  at::Tensor mc = meta.contiguous();
  check_block_table(mc, n, what);
  return mc;
}

bool check_layer_config(const at::Tensor& sv, const at::Tensor& su,
                        const at::Tensor* packed2, double inv_rs2,
                        int64_t in_features, int64_t out_features,
                        int64_t n_pad, int64_t m_pad) {
  TORCH_CHECK(out_features == m_pad && in_features == n_pad,
              "trellis layers are unpadded; got n_pad ", n_pad, " != in ",
              in_features, " or m_pad ", m_pad, " != out ", out_features);
  TORCH_CHECK(sv.numel() == n_pad && su.numel() == m_pad,
              "sv/su size mismatch");
  const bool has_s2 = packed2 != nullptr && packed2->numel() > 0;
  TORCH_CHECK(has_s2 == (inv_rs2 != 0.0),
              "trellis RVQ stage 2 is half-configured: packed2 is ",
              has_s2 ? "present" : "absent",
              " but inv_resid_scale2 = ", inv_rs2,
              ". Refusing rather than silently decoding stage 1 only.");
  return has_s2;
}

at::Tensor fused_linear_impl(at::Tensor x2d, at::Tensor sv, at::Tensor su,
                             at::Tensor packed,
                             std::optional<at::Tensor> packed2, double inv_rs2,
                             at::Tensor meta_n, at::Tensor meta_m,
                             double wscale, int64_t in_features,
                             int64_t out_features, int64_t n_pad,
                             int64_t m_pad) {
  const DefaultFpEnv fp_env;
  TORCH_CHECK(x2d.device().is_cpu() && x2d.dim() == 2,
              "x must be a CPU (B, in) tensor");
  const bool has_s2 =
      check_layer_config(sv, su, packed2 ? &*packed2 : nullptr, inv_rs2,
                         in_features, out_features, n_pad, m_pad);
  TORCH_CHECK(sv.device().is_cpu() && su.device().is_cpu(),
              "sv and su must be CPU tensors");
  const at::Tensor mn = checked_table(meta_n, n_pad, "blocks_n_meta");
  const at::Tensor mm = checked_table(meta_m, m_pad, "blocks_m_meta");
  init_lut();
  const int64_t B = x2d.size(0);
  // sv is flattened so that broadcasting can only widen x2d's columns.
  at::Tensor xr =
      (x2d.to(at::kFloat) * sv.reshape({n_pad}).to(at::kFloat)).contiguous();
  TORCH_CHECK(xr.dim() == 2 && xr.size(0) == B && xr.size(1) == n_pad,
              "x must be (B, in) with in = n_pad");
  kavo_cpu::blockdiag_fht_rows(xr.data_ptr<float>(), B, n_pad,
                               mn.data_ptr<int>(), mn.size(0));
  at::Tensor y;
  if (B <= cpu_batch_max()) {
    // One row takes the matrix-vector kernel, which gives the same bits.
    const auto entry =
        B == 1 ? &kavo_cpu::Kernels::matvec : &kavo_cpu::Kernels::matmul;
    if (B != 1) check_batch(B);
    const char* out_message = "out must be a contiguous CPU (B, m) fp32 tensor";
    const char* op_name = has_s2 ? "fused_linear_trellis_3inst_rvq2"
                                 : "fused_linear_trellis_3inst";
    y = run_product(entry, xr, packed, m_pad, n_pad, B, wscale, std::nullopt,
                    false, {B, m_pad}, out_message, op_name);
    if (has_s2)
      run_product(entry, xr, *packed2, m_pad, n_pad, B, wscale * inv_rs2, y,
                  true, {B, m_pad}, out_message, op_name);
  } else {
    y = dense_panels(xr, packed, has_s2 ? packed2 : std::optional<at::Tensor>(),
                     inv_rs2, wscale, m_pad, n_pad);
  }
  kavo_cpu::blockdiag_fht_rows(y.data_ptr<float>(), B, m_pad,
                               mm.data_ptr<int>(), mm.size(0));
  y.mul_(su.reshape({m_pad}).to(at::kFloat));
  return y;
}

at::Tensor fused_linear_trellis_3inst_cpu(at::Tensor x2d, at::Tensor sv,
                                          at::Tensor su, at::Tensor packed,
                                          at::Tensor meta_n, at::Tensor meta_m,
                                          double wscale, int64_t in_features,
                                          int64_t out_features, int64_t n_pad,
                                          int64_t m_pad) {
  return fused_linear_impl(x2d, sv, su, packed, std::nullopt, 0.0, meta_n,
                           meta_m, wscale, in_features, out_features, n_pad,
                           m_pad);
}

at::Tensor fused_linear_trellis_3inst_rvq2_cpu(
    at::Tensor x2d, at::Tensor sv, at::Tensor su, at::Tensor packed,
    at::Tensor packed2, at::Tensor meta_n, at::Tensor meta_m, double wscale,
    double inv_resid_scale2, int64_t in_features, int64_t out_features,
    int64_t n_pad, int64_t m_pad) {
  return fused_linear_impl(x2d, sv, su, packed, packed2, inv_resid_scale2,
                           meta_n, meta_m, wscale, in_features, out_features,
                           n_pad, m_pad);
}

bool isa_available(const std::string& name) {
  return kavo_cpu::tier_available_by_name(name);
}

void set_isa(const std::string& name) { kavo_cpu::set_tier_by_name(name); }

void set_decode_variant(const std::string& variant) {
  kavo_cpu::set_decode_variant_by_name(variant);
}

}  // namespace kavo_ops
