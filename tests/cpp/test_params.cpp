/*
 * Pins what can be observed of the parameter records: their indented debug text, their JSON form,
 * the builder's defaults and the translation of Python-style arguments into a record. Most
 * expectations are literals, so field order and number formatting count as much as the values;
 * some debug texts come from a reference file split into named sections. The build_params tests
 * start from default FitArguments, change a few fields, then look at the resulting fields, at the
 * record's JSON or at the exact ValueError message. Several of them use to_json to compare whole
 * records, so a change in the JSON form shows up there too. Each test builds its own records and
 * none depends on another having run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <variant>

#include "orv/common/errors.hpp"
#include "orv/forest/params.hpp"
#include "orv/grid_tensor/params.hpp"
#include "orv/stage_predictor/params.hpp"
#include "vector_files.hpp"

namespace {

using orv::forest::build_params;
using orv::forest::FitArguments;
using orv::forest::ORVBoostedParams;
using orv::forest::ORVBoostedParamsBuilder;
namespace gt = orv::grid_tensor;
namespace sp = orv::stage_predictor;

// Sections of the reference file: "=== name" followed by the text, up to the
// blank line (or end of file) that closes it.
std::map<std::string, std::string> read_sections(const std::string& file) {
    std::ifstream in = orv::testing::open_vector_file(file);
    std::map<std::string, std::string> sections;
    std::string line;
    std::string name;
    std::string body;
    // Stores the section being read and resets both buffers. An empty name means that no section
    // is open, so a second call in a row does nothing: a blank line followed by a new header
    // flushes twice but stores once. A repeated name overwrites the earlier body.
    auto flush = [&] {
        if (!name.empty()) {
            // The loop ends every line with a newline, while the debug text ends at its closing
            // brace, so one newline comes off: "A {\n}\n" is stored as "A {\n}".
            if (!body.empty() && body.back() == '\n') body.pop_back();
            sections[name] = body;
        }
        name.clear();
        body.clear();
    };
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test; the 4 below is the length of that prefix.
        if (line.rfind("=== ", 0) == 0) {
            flush();
            name = line.substr(4);
        } else if (!name.empty()) {
            // Lines before the first header, or between a blank line and the next header, are
            // dropped because no name is set. A body therefore cannot contain a blank line of its
            // own.
            if (line.empty()) {
                flush();
            } else {
                body += line + "\n";
            }
        }
    }
    // The last section may end with the file instead of a blank line; without this call it would
    // be lost.
    flush();
    return sections;
}

TEST(ParamsDebugText, MatchesReferenceTexts) {
    const auto sections = read_sections("params_debug.txt");
    // The loop below looks up only the cases it lists, so a section that has no case would go
    // unnoticed without this count.
    ASSERT_EQ(sections.size(), 4u);

    ORVBoostedParams with_db = ORVBoostedParamsBuilder::create().visualdb_path("runs.db").build();
    ORVBoostedParams best = ORVBoostedParamsBuilder::create().build();
    // Assigning another struct switches the variant's active alternative. The std::get further
    // down edits the default RandomSplit in place instead, and would throw if the builder's
    // default were a different alternative.
    best.sp_params.tg_params.split_strategy_params = gt::BestSplit{};
    best.sp_params.tg_params.max_bins = 32;
    ORVBoostedParams colsample = ORVBoostedParamsBuilder::create().build();
    std::get<gt::RandomSplit>(colsample.sp_params.tg_params.split_strategy_params).colsample_bytree = 0.8;

    const std::map<std::string, ORVBoostedParams> cases = {
        {"random_split_visualdb_none", ORVBoostedParamsBuilder::create().build()},
        {"random_split_visualdb_some_runs_db", with_db},
        {"best_split_max_bins_32_visualdb_none", best},
        {"random_split_colsample_0.8_visualdb_none", colsample},
    };
    for (const auto& [name, record] : cases) {
        // A missing section stops the test with its name, before the iterator is dereferenced.
        auto it = sections.find(name);
        ASSERT_NE(it, sections.end()) << name;
        EXPECT_EQ(orv::forest::debug_text(record), it->second) << name;
    }
}

// Covers TopKSplits, Huber and GeometricMean, which none of the cases above builds, and printing
// at a given depth.
TEST(ParamsDebugText, OtherVariantsAndNestedIndentation) {
    gt::GridTensorParams tg;
    // The small penalty must print as 1e-5, without the zero padding that the standard stream
    // format would give (1e-05), while 0.01 in the same text stays in plain decimal form.
    tg.split_strategy_params = gt::TopKSplits{7, false, 3, 0.5, 1e-5};
    tg.refinement_strategy_params.kind = gt::RefinementKind::Huber;
    tg.refinement_strategy_params.update_clamp = 2.5;
    tg.max_bins = 255;
    // The second argument is the indentation of the enclosing level. The first line ignores it, so
    // that it can follow a field name; fields stand at 8 + 4 = 12 spaces, nested fields at 16, and
    // the closing brace returns to 8.
    EXPECT_EQ(gt::debug_text(tg, 8),
              "GridTensorParams {\n"
              "            n_iter: 25,\n"
              "            split_strategy_params: TopKSplits {\n"
              "                top_k: 7,\n"
              "                must_fill_all_k: false,\n"
              "                min_interval_samples: 3,\n"
              "                min_split_loss: 0.5,\n"
              "                complexity_penalty: 1e-5,\n"
              "            },\n"
              "            refinement_strategy_params: RefinementStrategyParams {\n"
              "                kind: Huber,\n"
              "                alpha: 0.0,\n"
              "                tilt_tau: 0.01,\n"
              "                tilt_rho: 0.0,\n"
              "                prior_sample_size: 0.0,\n"
              "                update_clamp: 2.5,\n"
              "            },\n"
              "            max_bins: Some(\n"
              "                255,\n"
              "            ),\n"
              "        }");

    sp::StagePredictorParams s;
    s.aggregation_method = sp::Aggregation::GeometricMean;
    const std::string text = sp::debug_text(s);
    // The searched text runs from the preceding newline to the final brace, so it also requires
    // this field to be the last one and to be indented by four spaces.
    EXPECT_NE(text.find("\n    aggregation_method: GeometricMean,\n}"), std::string::npos) << text;
}

TEST(ParamsDebugText, TextIsQuotedWithEscapes) {
    // The raw field is the string stored in the record; shown is its expected printed form, with
    // the surrounding quotes included.
    struct Case {
        std::string raw;
        std::string shown;
    };
    // Expected texts are mostly raw literals, so each backslash in them is a character of the
    // output. The explicit length 5 keeps the string going past its NUL, where the plain
    // constructor would stop. The last two rows differ in kind: C2 85 is valid UTF-8 for one
    // control character and prints as a code point, while a lone FF is not valid UTF-8 and prints
    // as a byte.
    const Case cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\runs\\a.db", R"("C:\\runs\\a.db")"},
        {"a\nb\tc\r", R"("a\nb\tc\r")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"it's caf\xC3\xA9", "\"it's caf\xC3\xA9\""},  // single quote and printable UTF-8 unchanged
        {"c1\xC2\x85", R"("c1\u{85}")"},
        {"bad\xFF", R"("bad\xff")"},
    };
    for (const auto& c : cases) {
        const std::string text = orv::forest::debug_text(ORVBoostedParamsBuilder::create().log_level(c.raw).build());
        // The newline and field name before the value and the comma after it make this match the
        // whole value, so extra characters at either end would fail.
        EXPECT_NE(text.find("\n    log_level: " + c.shown + ",\n"), std::string::npos) << text;
    }
}

// The output is one line without spaces, and whole doubles keep their ".0" while integers do not.
// The nulls have two sources: max_bins and visualdb_path are absent optionals, whereas
// update_clamp is a double, so its null stands for a value that is not finite.
TEST(ParamsJson, DefaultRecord) {
    EXPECT_EQ(orv::forest::to_json(ORVBoostedParamsBuilder::create().build()),
              R"({"epochs":5,"decay":1.0,"sp_params":{"n_trees":100,"tg_params":{"n_iter":25,)"
              R"("split_strategy_params":{"RandomSplit":{"split_try":10,"colsample_bytree":1.0,)"
              R"("min_interval_samples":1,"min_split_loss":0.0,"complexity_penalty":0.0}},)"
              R"("refinement_strategy_params":{"kind":"L2","alpha":0.0,"tilt_tau":0.01,"tilt_rho":0.0,)"
              R"("prior_sample_size":0.0,"update_clamp":null},"max_bins":null},)"
              R"("similarity_threshold":0.0,"aggregation_method":"Combined"},)"
              R"("seed":42,"log_level":"info","visualdb_path":null})");
}

TEST(ParamsJson, PresentOptionalsOtherVariantsAndNonFinite) {
    ORVBoostedParams p = ORVBoostedParamsBuilder::create().visualdb_path("dir/\"q\".db").build();
    // JSON has no literal for NaN or infinity, so this field and tilt_rho below must both come out
    // as null.
    p.decay = std::numeric_limits<double>::quiet_NaN();
    // This is 2^64 - 1, which a double cannot hold exactly; a writer that went through double
    // would round it to 18446744073709551616.
    p.seed = 18446744073709551615ull;
    p.sp_params.aggregation_method = sp::Aggregation::Mean;
    p.sp_params.tg_params.max_bins = 65535;
    // The values are given by position, and the ones that follow must_fill_all_k differ from each
    // other, so two exchanged fields would change the JSON.
    p.sp_params.tg_params.split_strategy_params = gt::TopKSplits{4, false, 2, 1e-7, 0.25};
    p.sp_params.tg_params.refinement_strategy_params.kind = gt::RefinementKind::Huber;
    p.sp_params.tg_params.refinement_strategy_params.tilt_rho = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(orv::forest::to_json(p),
              R"({"epochs":5,"decay":null,"sp_params":{"n_trees":100,"tg_params":{"n_iter":25,)"
              R"("split_strategy_params":{"TopKSplits":{"top_k":4,"must_fill_all_k":false,)"
              R"("min_interval_samples":2,"min_split_loss":1e-7,"complexity_penalty":0.25}},)"
              R"("refinement_strategy_params":{"kind":"Huber","alpha":0.0,"tilt_tau":0.01,"tilt_rho":null,)"
              R"("prior_sample_size":0.0,"update_clamp":null},"max_bins":65535},)"
              R"("similarity_threshold":0.0,"aggregation_method":"Mean"},)"
              R"("seed":18446744073709551615,"log_level":"info","visualdb_path":"dir/\"q\".db"})");

    // Completes the three split alternatives. Only this fragment is compared, as the neighbouring
    // fields are pinned by the full texts above.
    gt::GridTensorParams best;
    best.split_strategy_params = gt::BestSplit{5, 0.0, 2.0};
    const std::string text = gt::to_json(best);
    EXPECT_NE(text.find(R"("split_strategy_params":{"BestSplit":{"min_interval_samples":5,"min_split_loss":0.0,)"
                        R"("complexity_penalty":2.0}})"),
              std::string::npos)
        << text;
}

TEST(Params, EnumNamesAndSharedAccessors) {
    EXPECT_STREQ(sp::aggregation_name(sp::Aggregation::Mean), "Mean");
    EXPECT_STREQ(sp::aggregation_name(sp::Aggregation::GeometricMean), "GeometricMean");
    EXPECT_STREQ(sp::aggregation_name(sp::Aggregation::Combined), "Combined");
    // A value that matches no named enumerator must throw; it must not return a null pointer or a
    // placeholder name.
    EXPECT_THROW(sp::aggregation_name(static_cast<sp::Aggregation>(3)), orv::InternalError);

    // The accessors have to find the same field in structs of different layout:
    // min_interval_samples is the third member of RandomSplit and TopKSplits but the first of
    // BestSplit. Each variant carries its own numbers, so reading a wrong member shows.
    const gt::SplitStrategyParams variants[] = {gt::RandomSplit{10, 1.0, 4, 0.0, 0.5},
                                                gt::BestSplit{5, 0.0, 1.5}, gt::TopKSplits{3, true, 6, 0.0, 2.5}};
    const std::uint64_t samples[] = {4, 5, 6};
    const double penalty[] = {0.5, 1.5, 2.5};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(gt::min_interval_samples(variants[i]), samples[i]) << i;
        EXPECT_EQ(gt::complexity_penalty(variants[i]), penalty[i]) << i;
    }
}

// Two sets of defaults exist side by side and must stay apart: build_params gives 10 trees, 10
// iterations and a column share of 0.8, while the builder gives 100, 25 and 1.0. Aligning one with
// the other breaks this test.
TEST(BuildParams, PythonDefaultsDifferFromBuilderDefaults) {
    FitArguments args;  // every Python default, with the required epochs
    args.epochs = 3;
    const ORVBoostedParams p = build_params(args);
    EXPECT_EQ(p.epochs, 3u);
    EXPECT_EQ(p.decay, 1.0);
    EXPECT_EQ(p.seed, 42u);
    EXPECT_EQ(p.log_level, "info");
    EXPECT_FALSE(p.visualdb_path.has_value());
    EXPECT_EQ(p.sp_params.n_trees, 10u);
    EXPECT_EQ(p.sp_params.similarity_threshold, 0.0);
    EXPECT_EQ(p.sp_params.aggregation_method, sp::Aggregation::Combined);
    const auto& tg = p.sp_params.tg_params;
    EXPECT_EQ(tg.n_iter, 10u);
    EXPECT_FALSE(tg.max_bins.has_value());
    // std::get also checks the default strategy, since it throws when the variant holds anything
    // but RandomSplit.
    const auto& r = std::get<gt::RandomSplit>(tg.split_strategy_params);
    EXPECT_EQ(r.split_try, 10u);
    EXPECT_EQ(r.colsample_bytree, 0.8);
    EXPECT_EQ(r.min_interval_samples, 1u);
    const auto& ref = tg.refinement_strategy_params;
    EXPECT_EQ(ref.kind, gt::RefinementKind::L2);
    EXPECT_EQ(ref.tilt_tau, 0.01);
    // isinf accepts both signs, so the second condition is what demands positive infinity.
    EXPECT_TRUE(std::isinf(ref.update_clamp) && ref.update_clamp > 0);

    const ORVBoostedParams b = ORVBoostedParamsBuilder::create().build();
    EXPECT_EQ(b.epochs, 5u);
    EXPECT_EQ(b.sp_params.n_trees, 100u);
    EXPECT_EQ(b.sp_params.tg_params.n_iter, 25u);
    EXPECT_EQ(std::get<gt::RandomSplit>(b.sp_params.tg_params.split_strategy_params).colsample_bytree, 1.0);
}

// No number is used twice, so an argument copied into the wrong field changes the JSON. Verbosity
// is the one number that is translated: 2 arrives as the log level "debug". The arguments of the
// other split variants are left alone because the default strategy would drop them.
TEST(BuildParams, EveryArgumentReachesItsField) {
    FitArguments a;
    a.epochs = 7;
    a.decay = 0.9;
    a.n_trees = 11;
    a.n_iter = 12;
    a.split_try = 13;
    a.colsample_bytree = 0.5;
    a.alpha = 0.1;
    a.complexity_penalty = 0.2;
    a.min_split_loss = 0.3;
    a.min_interval_samples = 14;
    a.refinement_strategy = "huber";
    a.prior_sample_size = 0.4;
    a.update_clamp = 0.6;
    a.tilt_tau = 0.7;
    a.tilt_rho = 0.8;
    a.similarity_threshold = 0.95;
    a.seed = 99;
    a.verbosity = 2;
    a.visualdb = "runs.db";
    EXPECT_EQ(orv::forest::to_json(build_params(a)),
              R"({"epochs":7,"decay":0.9,"sp_params":{"n_trees":11,"tg_params":{"n_iter":12,)"
              R"("split_strategy_params":{"RandomSplit":{"split_try":13,"colsample_bytree":0.5,)"
              R"("min_interval_samples":14,"min_split_loss":0.3,"complexity_penalty":0.2}},)"
              R"("refinement_strategy_params":{"kind":"Huber","alpha":0.1,"tilt_tau":0.7,"tilt_rho":0.8,)"
              R"("prior_sample_size":0.4,"update_clamp":0.6},"max_bins":null},)"
              R"("similarity_threshold":0.95,"aggregation_method":"Combined"},)"
              R"("seed":99,"log_level":"debug","visualdb_path":"runs.db"})");
}

// Runs one set of arguments through all three strategy names, changing only split_strategy between
// the steps.
TEST(BuildParams, SplitVariantKeepsOnlyItsOwnArguments) {
    FitArguments a;
    a.split_try = 3;
    a.colsample_bytree = 0.25;
    a.top_k = 4;
    a.must_fill_all_k = false;
    a.min_interval_samples = 5;
    a.min_split_loss = 0.125;
    a.complexity_penalty = 0.5;

    a.split_strategy = "best_split";
    // Taking a copy keeps the alternative usable after the statement, whatever the lifetime of the
    // record it came from. The std::get also proves that the name selected this variant.
    const auto best = std::get<gt::BestSplit>(build_params(a).sp_params.tg_params.split_strategy_params);
    EXPECT_EQ(best.min_interval_samples, 5u);
    EXPECT_EQ(best.min_split_loss, 0.125);
    EXPECT_EQ(best.complexity_penalty, 0.5);
    // split_try, colsample_bytree, top_k and must_fill_all_k leave no trace.
    FitArguments b = a;
    b.split_try = 99;
    b.colsample_bytree = 0.9;
    b.top_k = 99;
    b.must_fill_all_k = true;
    // Equal JSON stands for equal records here. Both sides hold BestSplit, because b was copied
    // after the strategy had been set.
    EXPECT_EQ(orv::forest::to_json(build_params(a)), orv::forest::to_json(build_params(b)));

    a.split_strategy = "top_k";
    const auto topk = std::get<gt::TopKSplits>(build_params(a).sp_params.tg_params.split_strategy_params);
    EXPECT_EQ(topk.top_k, 4u);
    EXPECT_FALSE(topk.must_fill_all_k);
    EXPECT_EQ(topk.min_interval_samples, 5u);
    EXPECT_EQ(topk.min_split_loss, 0.125);
    EXPECT_EQ(topk.complexity_penalty, 0.5);

    a.split_strategy = "random";
    const auto random = std::get<gt::RandomSplit>(build_params(a).sp_params.tg_params.split_strategy_params);
    EXPECT_EQ(random.split_try, 3u);
    EXPECT_EQ(random.colsample_bytree, 0.25);
    EXPECT_EQ(random.min_interval_samples, 5u);

    // bagged is accepted and ignored.
    FitArguments c = a;
    // Negating the current value tests the other setting whichever one is the default.
    c.bagged = !a.bagged;
    EXPECT_EQ(orv::forest::to_json(build_params(a)), orv::forest::to_json(build_params(c)));
}

TEST(BuildParams, UnknownStrategyNames) {
    struct Case {
        std::string split;
        std::string refinement;
        std::string message;
    };
    // Both suffixes begin with the quote that closes the offending name, so an empty name gives
    // two quotes in a row.
    const std::string split_msg = "'. Valid: 'random', 'best_split', 'top_k'";
    const std::string ref_msg = "'. Valid: 'l2', 'huber'";
    // Names must match exactly: a capital letter, a hyphen in place of the underscore, a trailing
    // space and an empty string are each refused, with no trimming or case folding.
    const Case cases[] = {
        {"Random", "l2", "Unknown split_strategy: 'Random" + split_msg},
        {"best-split", "l2", "Unknown split_strategy: 'best-split" + split_msg},
        {"", "l2", "Unknown split_strategy: '" + split_msg},
        {"top_k ", "l2", "Unknown split_strategy: 'top_k " + split_msg},
        {"random", "L2", "Unknown refinement_strategy: 'L2" + ref_msg},
        {"random", "Huber", "Unknown refinement_strategy: 'Huber" + ref_msg},
        {"top_k", "", "Unknown refinement_strategy: '" + ref_msg},
        // Both wrong: the split strategy is reported.
        {"bogus", "bogus2", "Unknown split_strategy: 'bogus" + split_msg},
    };
    for (const auto& c : cases) {
        FitArguments a;
        a.split_strategy = c.split;
        a.refinement_strategy = c.refinement;
        // A plain throw check would not see the message, hence the explicit catch. If nothing is
        // thrown the failure is added by hand; an exception of another type leaves the catch and
        // fails the test.
        try {
            build_params(a);
            ADD_FAILURE() << "no error for '" << c.split << "', '" << c.refinement << "'";
        } catch (const orv::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The range checks run after the two names, in table order, and only on the
// values the chosen split variant keeps.
TEST(BuildParams, ValuesOutOfRangeNameTheParameterAndItsRange) {
    // Both the name and alpha are invalid here, and the name must win.
    FitArguments names_first;
    names_first.split_strategy = "bogus";
    names_first.alpha = -1.0;
    try {
        build_params(names_first);
        ADD_FAILURE() << "no error for an unknown split strategy";
    } catch (const orv::ValueError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unknown split_strategy", 0), 0u) << e.what();
    }

    struct Case {
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*set)(FitArguments&);
        const char* message;  // empty: accepted
    };
    // The same value can pass or fail depending on the variant: top_k = 0 is accepted under the
    // default RandomSplit, which has no such field, and refused once the strategy is "top_k". The
    // NaN row needs a check of the form "not >= 0", as NaN < 0 is false and would let it through.
    // The column share has only an upper bound, so 1.5 is refused and -3.0 accepted.
    const Case cases[] = {
        {[](FitArguments& a) { a.alpha = -1.0; }, "alpha must be a number >= 0, got -1.0"},
        {[](FitArguments& a) { a.tilt_tau = std::numeric_limits<double>::quiet_NaN(); },
         "tilt_tau must be a number >= 0, got NaN"},
        {[](FitArguments& a) { a.colsample_bytree = 1.5; }, "colsample_bytree must be a number <= 1, got 1.5"},
        {[](FitArguments& a) { a.min_interval_samples = 0; }, "min_interval_samples must be an integer >= 1, got 0"},
        // alpha comes before tilt_tau in the table, so it is reported.
        {[](FitArguments& a) { a.tilt_tau = -1.0; a.alpha = -2.0; }, "alpha must be a number >= 0, got -2.0"},
        {[](FitArguments& a) { a.split_strategy = "top_k"; a.top_k = 0; }, "top_k must be an integer >= 1, got 0"},
        // Dropped with the variant, or defined: accepted.
        {[](FitArguments& a) { a.top_k = 0; }, ""},
        {[](FitArguments& a) { a.split_strategy = "best_split"; a.colsample_bytree = 5.0; }, ""},
        {[](FitArguments& a) { a.decay = std::numeric_limits<double>::quiet_NaN(); a.n_iter = 0; }, ""},
        {[](FitArguments& a) { a.colsample_bytree = -3.0; a.complexity_penalty = -1.0; }, ""},
        {[](FitArguments& a) { a.update_clamp = 0.0; a.prior_sample_size = -1.0; a.min_split_loss = -1.0; }, ""},
    };
    for (const auto& c : cases) {
        FitArguments a;
        c.set(a);
        // Accepted rows must skip the try block below, which counts a normal return as a failure.
        if (*c.message == '\0') {
            EXPECT_NO_THROW(build_params(a)) << "accepted case";
            continue;
        }
        try {
            build_params(a);
            ADD_FAILURE() << "no error: " << c.message;
        } catch (const orv::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(BuildParams, VerbosityAndVisualdb) {
    // Only 0 to 3 have a level of their own. Larger values fall back to "info", not to the most
    // detailed level, which the rows from 4 up to 255, the largest 8-bit value, hold in place.
    const std::pair<unsigned, const char*> table[] = {{0, "off"},    {1, "info"},  {2, "debug"},
                                                      {3, "trace"},  {4, "info"},  {200, "info"},
                                                      {255, "info"}};
    for (const auto& [verbosity, level] : table) {
        EXPECT_STREQ(orv::forest::verbosity_to_log_level(verbosity), level) << verbosity;
        FitArguments a;
        a.verbosity = static_cast<std::uint8_t>(verbosity);
        // Repeats the lookup through build_params, so the record and the free function cannot
        // drift apart.
        EXPECT_EQ(build_params(a).log_level, level) << verbosity;
    }

    FitArguments a;
    EXPECT_FALSE(build_params(a).visualdb_path.has_value());
    a.visualdb = "runs.db";
    // Comparing with a filled optional checks presence and content at once, without dereferencing
    // one that might be empty.
    EXPECT_EQ(build_params(a).visualdb_path, std::optional<std::string>("runs.db"));
}

}  // namespace
