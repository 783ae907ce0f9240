// Whole boosted fits compared with fixtures recorded from a reference build:
// the model file bytes, the error of the FitResult (bit for bit, with a hash
// of its residuals) and, in a file of their own, the console lines at debug
// level, sorted because lines of parallel trees interleave. The fit's
// internals may change freely; what it produces for a seed may not.
//
// The fixtures are written by running this test with ORV_GOLDEN_WRITE=1; they
// record the behaviour of a known-good build and are not to be rewritten to
// make a changed fit pass.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/common/random.hpp"
#include "orv/forest/fitter.hpp"
#include "orv/forest/model_file.hpp"
#include "orv/forest/params.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "stdout_capture.hpp"

namespace {

namespace forest = orv::forest;

// Inputs are generated here, not read from a file, so the fixtures hold only outputs.
struct Data {
    std::size_t n = 0, p = 0;
    std::vector<double> x, y;
    orv::MatrixView xv() const { return orv::MatrixView::row_major(x.data(), n, p); }
    orv::VectorView yv() const { return orv::VectorView{y.data(), n, 1}; }
};

enum class Target { Signed, NonNegative };

// `levels` > 0 rounds every feature to that many distinct values (heavy ties);
// feature 1 always has only eight.
Data make_data(std::size_t n, std::size_t p, std::uint64_t seed, Target target, unsigned levels = 0) {
    Data d;
    d.n = n;
    d.p = p;
    d.x.resize(n * p);
    d.y.resize(n);
    auto rng = orv::random::ChaCha12Rng::seed_from_u64(seed);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            double u = static_cast<double>(rng.next_u32() % 100000) / 100000.0;
            if (levels > 0) u = std::floor(u * levels) / levels;
            d.x[i * p + j] = j == 1 ? std::floor(u * 8.0) : u;
        }
        const double* r = &d.x[i * p];
        const double noise = static_cast<double>(rng.next_u32() % 1000) / 1000.0 - 0.5;
        double v = 3.0 * std::sin(4.0 * r[0]) + 0.5 * r[1] * r[2] - 1.0 + (p > 3 ? 2.0 * r[3] * r[3] : 0.0) +
                   0.3 * noise;
        if (target == Target::NonNegative) v = std::abs(v) + 0.1;
        d.y[i] = v;
    }
    return d;
}

struct Case {
    const char* name;
    std::size_t n, p;
    Target target;
    unsigned levels;
    forest::FitArguments args;
    int max_bins;  // 0 = off
};

forest::FitArguments base_args() {
    forest::FitArguments a;
    a.epochs = 3;
    a.n_trees = 4;
    a.n_iter = 8;
    a.seed = 7;
    a.verbosity = 2;
    return a;
}

std::vector<Case> cases() {
    std::vector<Case> out;
    auto add = [&](const char* name, std::size_t n, std::size_t p, Target t, unsigned levels, auto&& tweak,
                   int max_bins = 0) {
        forest::FitArguments a = base_args();
        tweak(a);
        out.push_back(Case{name, n, p, t, levels, a, max_bins});
    };
    add("random_l2", 400, 5, Target::Signed, 0, [](auto&) {});
    add("random_l2_one_tree_colsample_1", 400, 5, Target::Signed, 0, [](auto& a) {
        a.n_trees = 1;
        a.colsample_bytree = 1.0;
        a.epochs = 4;
    });
    add("random_huber_tilt_rho", 400, 5, Target::Signed, 0, [](auto& a) {
        a.refinement_strategy = "huber";
        a.tilt_rho = 0.05;
        a.split_try = 5;
    });
    add("random_single_component", 400, 5, Target::NonNegative, 0, [](auto& a) { a.alpha = 0.5; });
    add("random_heavy_ties", 500, 4, Target::Signed, 6, [](auto& a) {
        a.colsample_bytree = 0.5;
        a.n_iter = 12;
    });
    add("random_penalties_decay", 600, 6, Target::Signed, 0, [](auto& a) {
        a.epochs = 5;
        a.decay = 0.7;
        a.min_interval_samples = 10;
        a.complexity_penalty = 0.01;
        a.min_split_loss = 0.001;
        a.prior_sample_size = 3.0;
        a.update_clamp = 0.5;
        a.tilt_tau = 0.1;
    });
    add("random_larger_many_trees", 2000, 8, Target::Signed, 0, [](auto& a) {
        a.n_trees = 9;
        a.n_iter = 15;
        a.split_try = 20;
    });
    add("best_split_l2", 400, 5, Target::Signed, 0, [](auto& a) { a.split_strategy = "best_split"; });
    add("best_split_huber_single_component", 400, 5, Target::NonNegative, 0, [](auto& a) {
        a.split_strategy = "best_split";
        a.refinement_strategy = "huber";
        a.n_trees = 1;
    });
    add("best_split_ties_tilt_rho", 500, 4, Target::Signed, 6, [](auto& a) {
        a.split_strategy = "best_split";
        a.tilt_rho = 0.02;
        a.min_interval_samples = 5;
    });
    add("top_k_l2", 400, 5, Target::Signed, 0, [](auto& a) {
        a.split_strategy = "top_k";
        a.top_k = 5;
    });
    add("top_k_huber_not_filled", 400, 5, Target::Signed, 0, [](auto& a) {
        a.split_strategy = "top_k";
        a.top_k = 20;
        a.must_fill_all_k = false;
        a.refinement_strategy = "huber";
        a.tilt_rho = 0.01;
    });
    add("top_k_single_component_one_tree", 400, 5, Target::NonNegative, 0, [](auto& a) {
        a.split_strategy = "top_k";
        a.top_k = 3;
        a.n_trees = 1;
    });
    add("random_max_bins", 800, 5, Target::Signed, 0, [](auto&) {}, 16);
    add("best_split_max_bins_ties", 800, 5, Target::Signed, 6, [](auto& a) { a.split_strategy = "best_split"; }, 8);
    add("top_k_huber_max_bins", 800, 5, Target::Signed, 0, [](auto& a) {
        a.split_strategy = "top_k";
        a.refinement_strategy = "huber";
    }, 32);
    // Tall enough for the growing factorization of the projection; recorded from
    // that factorization's first version.
    add("random_tall_growing_projection", 5000, 4, Target::Signed, 0, [](auto& a) { a.epochs = 4; }, 32);
    return out;
}

std::string golden_dir() { return ORV_GOLDEN_DIR; }

std::uint64_t fnv1a(const std::vector<double>& v) {
    std::uint64_t h = 1469598103934665603ull;
    for (double d : v) {
        std::uint64_t b = std::bit_cast<std::uint64_t>(d);
        for (int k = 0; k < 8; ++k) {
            h ^= (b >> (8 * k)) & 0xff;
            h *= 1099511628211ull;
        }
    }
    return h;
}

std::string hex64(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

struct Outcome {
    std::vector<std::uint8_t> model;
    std::string summary;  // error bits and the hashes of the residuals and fitted values
    std::string console;  // the sorted console lines
};

// unit_weights: the same fit with every sample weight given as 1.
Outcome run_case(const Case& c, bool unit_weights = false) {
    const Data d = make_data(c.n, c.p, 1000 + c.n + c.p + c.levels, c.target, c.levels);
    const std::vector<double> ones(c.n, 1.0);
    const orv::VectorView ones_view = orv::VectorView::of(ones);
    forest::ORVBoostedParams params = forest::build_params(c.args);
    if (c.max_bins > 0) params.sp_params.tg_params.max_bins = static_cast<std::uint16_t>(c.max_bins);
    std::string text;
    std::pair<orv::grid_tensor::FitResult, std::vector<orv::stage_predictor::StagePredictor>> fitted;
    {
        orv::testing::StdoutCapture capture;
        fitted = unit_weights ? forest::fit_boosted(orv::grid_tensor::check_training_data(d.xv(), d.yv(), false,
                                                                                           &ones_view),
                                                    params)
                              : forest::fit_boosted(d.xv(), d.yv(), params);
        text = capture.finish();
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    Outcome o;
    o.model = forest::model_file::encode(forest::ORV{std::move(fitted.second)});
    o.summary = "error " + hex64(std::bit_cast<std::uint64_t>(fitted.first.error)) + "\nresiduals " +
                hex64(fnv1a(fitted.first.residuals)) + "\ny_hat " + hex64(fnv1a(fitted.first.y_hat)) + "\n";
    for (const auto& l : lines) o.console += l + "\n";
    return o;
}

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The first line where two texts differ, for a readable failure.
std::string first_difference(const std::string& want, const std::string& got) {
    std::istringstream a(want), b(got);
    std::string la, lb;
    for (int line = 1;; ++line) {
        const bool ea = !std::getline(a, la), eb = !std::getline(b, lb);
        if (ea && eb) return "identical";
        if (ea != eb || la != lb)
            return "line " + std::to_string(line) + ":\n  want: " + (ea ? "<end>" : la) + "\n  got:  " + (eb ? "<end>" : lb);
    }
}

class GoldenFits : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { saved_threads_ = omp_get_max_threads(); }
    void TearDown() override { omp_set_num_threads(saved_threads_); }
    int saved_threads_ = 1;
};

TEST_P(GoldenFits, EveryCaseReproducesItsModelResultAndLines) {
    const bool write = std::getenv("ORV_GOLDEN_WRITE") != nullptr;
    omp_set_num_threads(GetParam());
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Outcome o = run_case(c);
        const std::string model_path = golden_dir() + "/" + c.name + ".orv";
        const std::string summary_path = golden_dir() + "/" + c.name + ".txt";
        // Console lines apart from the numbers, so that a deliberate change of
        // wording re-records only the lines and leaves the model's fixtures alone.
        const std::string console_path = golden_dir() + "/" + c.name + ".console.txt";
        if (write) {
            std::ofstream(model_path, std::ios::binary)
                .write(reinterpret_cast<const char*>(o.model.data()), static_cast<std::streamsize>(o.model.size()));
            std::ofstream(summary_path, std::ios::binary) << o.summary;
            std::ofstream(console_path, std::ios::binary) << o.console;
            continue;
        }
        const std::string want_model = read_all(model_path);
        ASSERT_FALSE(want_model.empty()) << "missing fixture " << model_path;
        const std::string got_model(o.model.begin(), o.model.end());
        EXPECT_TRUE(want_model == got_model) << "model bytes differ (" << want_model.size() << " vs "
                                             << got_model.size() << " bytes)";
        const std::string want_summary = read_all(summary_path);
        ASSERT_FALSE(want_summary.empty()) << "missing fixture " << summary_path;
        EXPECT_TRUE(want_summary == o.summary) << first_difference(want_summary, o.summary);
        const std::string want_console = read_all(console_path);
        ASSERT_FALSE(want_console.empty()) << "missing fixture " << console_path;
        EXPECT_TRUE(want_console == o.console) << first_difference(want_console, o.console);
    }
}

// A weight of 1 on every row is a factor that changes no bit: every fixture
// holds for it too, on the weighted code paths (binned kernels, weighted
// aggregation masses, the scaled projection).
TEST(GoldenFitsWeighted, UnitWeightsReproduceEveryModelResultAndLines) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Outcome o = run_case(c, true);
        const std::string want_model = read_all(golden_dir() + "/" + c.name + ".orv");
        ASSERT_FALSE(want_model.empty());
        EXPECT_TRUE(want_model == std::string(o.model.begin(), o.model.end())) << "model bytes differ";
        const std::string want_summary = read_all(golden_dir() + "/" + c.name + ".txt");
        EXPECT_TRUE(want_summary == o.summary) << first_difference(want_summary, o.summary);
        const std::string want_console = read_all(golden_dir() + "/" + c.name + ".console.txt");
        EXPECT_TRUE(want_console == o.console) << first_difference(want_console, o.console);
    }
}

// One thread, a few, and more threads than this machine may have cores: the
// output of a seed never depends on the thread count.
INSTANTIATE_TEST_SUITE_P(Threads, GoldenFits, ::testing::Values(1, 4, 15));

}  // namespace
