// Serving the largest script of the front end: the table's lookup with its chunked
// decompression (4,096 bytes in, a 4,096-byte window out) against a one-shot brotli decode
// of the same stream into a buffer of the known size, and a plain copy of the bytes.
// The run ends with the ratios of the three.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "loaded_table.hpp"
#include "shell/asset_table.hpp"
#include "table_builder.hpp"

namespace {

using korvenhale::Bytes;
namespace tools = korvenhale::tools;
namespace shell = korvenhale::shell;

constexpr std::string_view kScriptKey = "/assets/index-B7q2xKpL.js";
constexpr std::size_t kScriptSize = 1'000'000;

// About a megabyte of text shaped like a bundler's minified output: short names, property
// accesses, interface strings, numbers and object literals, so that brotli compresses it
// about as well as a real front end's main script.
Bytes plausible_script() {
  // A fixed seed makes every run build the same script, so stored size and timings can be compared
  // between runs.
  std::mt19937 random(20240611);
  // Picks one element of any of the arrays below with equal odds, using std::size so that no count
  // is written by hand.
  auto pick = [&](const auto& list) { return list[random() % std::size(list)]; };
  static constexpr std::string_view kWords[] = {
      "vault",    "item",     "folder",  "attachment", "password", "username", "totp",     "notes",
      "share",    "device",   "session", "unlock",     "export",   "import",   "settings", "search",
      "favorite", "trash",    "restore", "history",    "label",    "value",    "field",    "card"};
  static constexpr std::string_view kStrings[] = {
      "Desbloquear bóveda", "Contraseña maestra", "Copiar al portapapeles", "Elemento eliminado",
      "No se pudo conectar", "Sincronizando…", "Añadir a favoritos", "Código de verificación",
      "Cambios guardados", "Sesión caducada", "Archivo adjunto", "Buscar en la bóveda"};
  static constexpr std::string_view kKeywords[] = {"const", "let", "var"};
  auto ident = [&] {
    std::string name;
    // Names are one to three characters long, like a minifier's output.
    const int length = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < length; ++i) {
      // The literal holds 54 visible characters plus its terminating zero, so an index taken
      // modulo 54 never reaches the zero.
      name += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ$_"[random() % 54];
    }
    return name;
  };
  auto word = [&] { return std::string(pick(kWords)); };
  auto camel = [&] {
    std::string w = word(), v = word();
    // Upper-cases the second word's first letter, e.g. "vault" and "item" become "vaultItem".
    v[0] = static_cast<char>(std::toupper(v[0]));
    return w + v;
  };

  // Starts the text with a module import line, as a bundler's output starts.
  std::string out = "import{r as Qe,j as Ze,c as Xe}from\"./vendor-C1a2b3c4.js\";";
  while (out.size() < kScriptSize) {
    // Eight snippet shapes are chosen at random; case 7 falls to default.
    switch (random() % 8) {
      case 0:
        out += "function " + ident() + "(" + ident() + "," + ident() + "){const " + ident() + "=" + ident() + "." +
               camel() + ".filter(" + ident() + "=>" + ident() + ".id!==" + ident() + ");return{..." + ident() +
               "," + word() + ":" + ident() + "," + camel() + ":Date.now()}}";
        break;
      case 1:
        out += std::string(pick(kKeywords)) + " " + ident() + "=\"" + std::string(pick(kStrings)) + "\"," + ident() +
               "=" + std::to_string(random() % 100000) + ";";
        break;
      case 2:
        out += ident() + "." + camel() + "=async(" + ident() + ")=>{try{const " + ident() + "=await " + ident() +
               "(\"" + word() + "_" + word() + "\",{" + word() + ":" + ident() + "." + word() + "});return " +
               ident() + "(" + ident() + ")}catch(" + ident() + "){throw new Error(`" + std::string(pick(kStrings)) +
               ": ${" + ident() + "}`)}};";
        break;
      case 3:
        out += "Ze.jsx(\"div\",{className:\"" + word() + "-" + word() + " " + word() + "\",children:[Ze.jsx(" +
               ident() + ",{" + camel() + ":" + ident() + "," + word() + ":\"" + std::string(pick(kStrings)) +
               "\"}),Ze.jsx(\"span\",{children:" + ident() + "." + word() + "})]}),";
        break;
      case 4:
        out += "if(" + ident() + "&&" + ident() + "." + word() + ".length>" + std::to_string(random() % 64) + ")" +
               ident() + "." + camel() + "(" + ident() + ");else " + ident() + "=null;";
        break;
      case 5:
        out += "{\"" + word() + "\":" + std::to_string(random() % 1000) + ",\"" + camel() + "\":\"" +
               std::string(pick(kStrings)) + "\",\"" + word() + "\":[" + std::to_string(random() % 10) + "," +
               std::to_string(random() % 10) + "]},";
        break;
      case 6:
        out += "for(let " + ident() + "=0;" + ident() + "<" + ident() + ".length;" + ident() + "++){" + ident() +
               "[" + ident() + "]^=" + ident() + "[" + ident() + "%" + std::to_string(16 << (random() % 4)) + "]}";
        break;
      default:
        out += "class " + ident() + " extends Qe.Component{" + camel() + "(){return this.props." + word() +
               "}render(){return this." + camel() + "()}}";
        break;
    }
    // About one snippet in six ends with a line break.
    if (random() % 6 == 0) out += "\n";
  }
  // The loop overshoots by up to one snippet; cutting back makes the script exactly kScriptSize
  // bytes, even if the last snippet ends mid-way.
  out.resize(kScriptSize);
  return korvenhale::to_bytes(out);
}

// Builds the table once with the script and two small neighbours, so lookup goes through a table
// of several keys.
struct Fixture {
  // Must stay declared above `loaded`: members are initialized in declaration order, and the table
  // is built from `script`.
  Bytes script = plausible_script();
  tools::LoadedAssetTable loaded{tools::build_table(
      {{std::string(kScriptKey), script},
       {"/index.html", korvenhale::to_bytes("<!doctype html><script type=module src=/assets/index-B7q2xKpL.js>"
                                            "</script>")},
       {"/assets/index-D4e5f6g7.css", korvenhale::to_bytes("body{margin:0}")}},
      tools::kDefaultQuality)};
  // The script's stored bytes, the stream the one-shot decode reads; it stays empty if the key is
  // not listed.
  std::span<const std::uint8_t> stored;

  Fixture() {
    for (const auto& [key, bytes] : loaded.table().list_assets()) {
      if (key == kScriptKey) stored = bytes;
    }
    // Printed once so the compression of the test input is visible, e.g. 1,000,000 bytes stored as
    // 250,000 prints ratio 4.
    std::cerr << "script: " << script.size() << " bytes, stored " << stored.size() << " bytes (ratio "
              << static_cast<double>(script.size()) / static_cast<double>(stored.size()) << ")\n";
  }
};

const Fixture& fixture() {
  // Built on the first call, before that benchmark's timed loop; every later benchmark reuses it.
  static const Fixture instance;
  return instance;
}

void BM_FindAsset(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto bytes = f.loaded.table().find_asset(kScriptKey);
    // The size check ensures the whole script came back, not a truncated or other asset.
    if (!bytes || bytes->size() != f.script.size()) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  // All four benchmarks count the script's full size per iteration, so their bytes-per-second
  // figures compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.script.size()));
}
BENCHMARK(BM_FindAsset)->Unit(benchmark::kMicrosecond);

void BM_ServeAsset(benchmark::State& state) {
  const auto& f = fixture();
  const std::string url = "app://localhost" + std::string(kScriptKey);
  for (auto _ : state) {
    auto response = shell::serve_asset(f.loaded.table(), "default-src 'self'", url);
    benchmark::DoNotOptimize(response.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.script.size()));
}
BENCHMARK(BM_ServeAsset)->Unit(benchmark::kMicrosecond);

void BM_OneShotDecode(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    // The buffer is allocated inside the loop, as in BM_MemoryCopy, so both time an allocation
    // plus the work.
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[f.script.size()]);
    // Passed in as the buffer's capacity and set by the decoder to the decoded length; the call
    // does not succeed when the output would not fit.
    std::size_t size = f.script.size();
    if (BrotliDecoderDecompress(f.stored.size(), f.stored.data(), &size, out.get()) != BROTLI_DECODER_RESULT_SUCCESS) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.script.size()));
}
BENCHMARK(BM_OneShotDecode)->Unit(benchmark::kMicrosecond);

void BM_MemoryCopy(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[f.script.size()]);
    std::memcpy(out.get(), f.script.data(), f.script.size());
    benchmark::DoNotOptimize(out.get());
    // Makes the copied bytes count as observed, so the memcpy cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.script.size()));
}
BENCHMARK(BM_MemoryCopy)->Unit(benchmark::kMicrosecond);

// The console report, and the real time of each benchmark kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The usual console lines are printed first; the loop below only records times.
    ConsoleReporter::ReportRuns(runs);
    // With repetitions, the median stands for the benchmark.
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // A median appears only when repetitions are requested; without them each benchmark has just
      // one iteration run, and its time is kept.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // Iteration runs overwrite each other until that benchmark's median arrives; once the median
      // is recorded, later iteration runs are ignored.
      if (median || (run.run_type == Run::RT_Iteration && !medians_.contains(run.run_name.function_name))) {
        // The time per iteration in the benchmark's own unit; all four use microseconds, so the
        // ratios have no unit.
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
      if (median) medians_.insert(run.run_name.function_name);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* a, const char* b) {
      // A benchmark left out by a filter or ended with an error has no time, and its ratios are
      // not printed.
      if (!times_.contains(a) || !times_.contains(b)) return;
      // E.g. 800 µs for the lookup and 400 µs for the one-shot decode print 2.
      std::cout << a << " / " << b << " = " << times_[a] / times_[b] << "\n";
    };
    ratio("BM_FindAsset", "BM_OneShotDecode");
    ratio("BM_ServeAsset", "BM_OneShotDecode");
    ratio("BM_FindAsset", "BM_MemoryCopy");
    ratio("BM_OneShotDecode", "BM_MemoryCopy");
  }

 private:
  // Keyed by function name, which is unique here because none of the benchmarks takes arguments.
  std::map<std::string, double> times_;
  // Names whose median has been recorded, so later iteration runs cannot replace it.
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Flags the library does not consume end the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // The custom reporter is why main is written out; its Finalize prints the ratios after the last
  // benchmark.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
