// The _C_quant module: the trellis encoder on tensors. The search runs on the
// workers of the tensor library's parallel loop, one group of four tiles at
// a time, each worker with its own scratch.
#include <ATen/Parallel.h>
#include <torch/extension.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

#include "kavo_quant.h"

namespace {

using kavo_quant::EncodePlan;

// Maps a name in g_tier_names to its search unit, raising an error when the name is unknown or its
// unit is unavailable; the final return is never reached because TORCH_CHECK(false) throws.
const kavo_quant::QuantTier* tier_by_name(const std::string& name) {
  for (int t = 0; t < static_cast<int>(kavo_cpu::TIER_COUNT); ++t) {
    if (name == kavo_cpu::g_tier_names[t]) {
      const auto* q =
          kavo_quant::quant_tier_for(static_cast<kavo_cpu::Tier>(t));
      TORCH_CHECK(q != nullptr,
                  "trellis encoder: isa tier unavailable: ", name);
      return q;
    }
  }
  TORCH_CHECK(false, "trellis encoder: unknown isa tier: ", name,
              " (want scalar|avx2|avx512|avx512fp16)");
  return nullptr;
}

// Releases the aligned_alloc scratch with free when a worker's chunk ends.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Returns (packed int16 [(m/16)*(k/16), 16*bits], tile errors float32
// [m/16, k/16]).
std::tuple<at::Tensor, at::Tensor> trellis_encode_cpu(at::Tensor weights,
                                                      int64_t bits,
                                                      const std::string& isa,
                                                      int64_t window) {
  TORCH_CHECK(weights.device().is_cpu() && weights.dim() == 2 &&
                  weights.scalar_type() == at::kFloat,
              "weights must be a 2-D CPU float32 tensor");
  TORCH_CHECK(bits >= 1 && bits <= 4, "bits must be 1 to 4, got ", bits);
  const int64_t m = weights.size(0), k = weights.size(1);
  // encode_groups requires m to be a multiple of 32 and k a multiple of 64.
  TORCH_CHECK(m > 0 && k > 0 && m % 32 == 0 && k % 64 == 0,
              "trellis encoder needs m % 32 == 0 and k % 64 == 0, got (", m,
              ", ", k, ")");
  const int R = static_cast<int>(bits);
  // Any negative window selects the default for R; only the upper bound of 128 is checked.
  const int win =
      window < 0 ? kavo_quant::default_window(R) : static_cast<int>(window);
  TORCH_CHECK(win <= 128, "window must be 0 to 128 (or -1), got ", window);
  const auto* tier = tier_by_name(isa);
  // contiguous gives the row-major layout that encode_groups indexes.
  const at::Tensor W = weights.contiguous();
  const float* w = W.data_ptr<float>();
  const int64_t n = m * k;
  // Every weight is checked before the parallel work starts, and the error reports its position;
  // with k = 64, i = 70 is reported as (1, 6).
  for (int64_t i = 0; i < n; ++i)
    TORCH_CHECK(std::isfinite(w[i]), "weights must be finite; found ", w[i],
                " at (", i / k, ", ", i % k, ")");

  const EncodePlan plan = kavo_quant::make_plan(tier, R, win);
  // Each 16 x 16 tile holds 256 weights of R bits, which take 256 * R / 16 = 16 * R words.
  at::Tensor packed = torch::empty({(m / 16) * (k / 16), 16 * bits},
                                   torch::dtype(torch::kInt16));
  at::Tensor err = torch::empty({m / 16, k / 16}, torch::dtype(torch::kFloat));
  auto* out = reinterpret_cast<uint16_t*>(packed.data_ptr<int16_t>());
  float* e = err.data_ptr<float>();
  // A group is a 32 x 32 block of four tiles; m = 64 and k = 128 give 2 * 4 = 8 groups.
  const int64_t groups = (m / 32) * (k / 32);
  // Rounded up to a multiple of 64, the size aligned_alloc requires for 64-byte alignment.
  const int64_t ws_bytes = (kavo_quant::workspace_bytes(plan) + 63) / 64 * 64;
  {
    pybind11::gil_scoped_release nogil;
    // The plan and the weights are shared read-only, while each chunk allocates its own scratch
    // and writes only its own groups' rows of packed and err.
    at::parallel_for(0, groups, 1, [&](int64_t g0, int64_t g1) {
      std::unique_ptr<void, FreeDeleter> ws(std::aligned_alloc(64, ws_bytes));
      TORCH_CHECK(ws != nullptr, "trellis encoder: out of memory for ",
                  ws_bytes, " bytes of scratch");
      // A null states pointer means the chosen states are not kept.
      kavo_quant::encode_groups(plan, w, m, k, g0, g1, out, e, nullptr,
                                ws.get());
    });
  }
  return {packed, err};
}

}  // namespace

PYBIND11_MODULE(_C_quant, m) {
  namespace py = pybind11;
  m.def("kavo_trellis_encode_cpu", &trellis_encode_cpu, py::arg("weights"),
        py::arg("bits"), py::arg("isa"), py::arg("window") = -1);
}
