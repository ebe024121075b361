// Serving an asset decompresses it on every request: the cost of that per file of the page.
#include <benchmark/benchmark.h>

#include <string>

#include "config/assets.hpp"
#include "config/embedded.hpp"

namespace {

// Each iteration looks the path up and decompresses the asset again; the size reported is the last
// iteration's.
void serve(benchmark::State& state, std::string path) {
  auto table = tavelo::config::embedded_assets();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto served = tavelo::config::serve_asset(table, path);
    if (!served) {
      // A path the table does not serve fails only this benchmark.
      state.SkipWithError("the asset is not served");
      return;
    }
    bytes = served->bytes.size();
    // Keeps the compiler from discarding a result nothing else reads.
    benchmark::DoNotOptimize(served->bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void register_all() {
  // One benchmark per embedded asset, named by its path; each lambda holds its own copy of the
  // path.
  for (const auto& asset : tavelo::config::embedded_assets()) {
    std::string path(asset.path);
    benchmark::RegisterBenchmark(("serve_asset " + path).c_str(),
                                 [path](benchmark::State& s) { serve(s, path); })
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
