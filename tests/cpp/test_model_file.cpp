#include "orv/forest/model_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "bit_checks.hpp"
#include "orv/common/errors.hpp"

namespace {

namespace mf = orv::forest::model_file;
using orv::InternalError;
using orv::IoError;
using orv::MatrixView;
using orv::ValueError;
using orv::forest::ORV;
using orv::grid_tensor::GridTensor;
using orv::grid_tensor::intervals_from_splits;
using orv::stage_predictor::Aggregation;
using orv::stage_predictor::StagePredictor;
using Bytes = std::vector<std::uint8_t>;
using orv::testing::bits_equal;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string kEnd = "io error: unexpected end of file";

void put_u64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_f64(Bytes& b, double v) { put_u64(b, std::bit_cast<std::uint64_t>(v)); }

GridTensor one_feature_no_split() {
    GridTensor t;
    t.splits = {{}};
    t.interval_counts = {{7}};
    t.intervals = {intervals_from_splits({})};
    t.scaling = 1.0;
    t.backbone_values = {{1.0}};
    t.tilt_values = {{0.0}};
    t.lambda_plus = 2.0;
    t.lambda_minus = 0.5;
    return t;
}

GridTensor tensor_with_splits(std::vector<std::vector<double>> splits, double lp, double lm) {
    GridTensor t;
    for (const auto& s : splits) {
        t.interval_counts.emplace_back(s.size() + 1, 3);
        t.intervals.push_back(intervals_from_splits(s));
        std::vector<double> b, d;
        for (std::size_t k = 0; k <= s.size(); ++k) {
            b.push_back(0.5 + 0.25 * static_cast<double>(k));
            d.push_back(0.1 * static_cast<double>(k) - 0.05);
        }
        t.backbone_values.push_back(b);
        t.tilt_values.push_back(d);
    }
    t.splits = std::move(splits);
    t.lambda_plus = lp;
    t.lambda_minus = lm;
    return t;
}

// Two stages with awkward values: -0.0, NaN, infinities, a NaN bound, a loaded
// scaling other than 1, present and absent optionals, every aggregation.
ORV awkward_model() {
    StagePredictor a;
    a.grid_tensors = {tensor_with_splits({{-1.0, 0.0, 2.5}, {}}, 1.0, 0.0), tensor_with_splits({{}, {}}, 2.0, 0.5)};
    a.primary_grid_tensor = tensor_with_splits({{-1.0, 0.0, 2.5}, {1.0}}, 1.25, 0.75);
    a.primary_grid_tensor.backbone_values[0][1] = -0.0;
    a.primary_grid_tensor.tilt_values[1][0] = -0.0;
    a.primary_grid_tensor.intervals[1][1].first = kNaN;
    a.primary_grid_tensor.scaling = 3.0;
    a.candidate_indices = std::vector<std::uint64_t>{0, 1, std::numeric_limits<std::uint64_t>::max()};
    a.aggregation_method = Aggregation::GeometricMean;
    a.scaling_plus = 0.8;
    a.scaling_minus = -0.0;
    a.energy = kNaN;

    StagePredictor b;
    b.primary_grid_tensor = tensor_with_splits({{0.5}, {-2.0, 2.0}}, 0.5, 0.25);
    b.primary_grid_tensor.tilt_values[1][2] = kNaN;
    b.aggregation_method = Aggregation::Mean;
    b.scaling_plus = 1.5;

    StagePredictor c;
    c.primary_grid_tensor = one_feature_no_split();
    c.primary_grid_tensor.splits = {{}, {}};
    c.primary_grid_tensor.interval_counts = {{7}, {7}};
    c.primary_grid_tensor.intervals = {intervals_from_splits({}), intervals_from_splits({})};
    c.primary_grid_tensor.backbone_values = {{1.0}, {2.0}};
    c.primary_grid_tensor.tilt_values = {{0.0}, {kInf}};
    c.aggregation_method = Aggregation::Combined;
    c.energy = 4.0;

    ORV m;
    m.stages = {a, b, c};
    return m;
}

ORV model_of(StagePredictor s) {
    ORV m;
    m.stages.push_back(std::move(s));
    return m;
}

std::string decode_error(const Bytes& b) {
    try {
        (void)mf::decode(b.data(), b.size());
    } catch (const ValueError& e) {
        return e.what();
    }
    return "<decoded>";
}

TEST(ModelFileEncode, EmptyModelIsEightZeroBytes) {
    const Bytes b = mf::encode(ORV{});
    EXPECT_EQ(b, Bytes(8, 0));
    EXPECT_EQ(mf::encoded_size(ORV{}), 8u);
    EXPECT_TRUE(mf::decode(b.data(), b.size()).stages.empty());
}

TEST(ModelFileEncode, OneFeatureTensorByteLayout) {
    // Expected bytes of the tensor, written out field by field.
    Bytes want;
    put_u64(want, 1);  // splits: one feature ...
    put_u64(want, 0);  // ... without splits
    put_u64(want, 1);  // interval_counts
    put_u64(want, 1);
    put_u64(want, 7);
    put_u64(want, 1);  // intervals: one feature, one interval, one pair (-inf, +inf)
    put_u64(want, 1);
    put_u64(want, 2);
    want.push_back(0);
    want.push_back(0);
    put_f64(want, 1.0);  // scaling
    put_u64(want, 1);    // backbone_values
    put_u64(want, 1);
    put_f64(want, 1.0);
    put_u64(want, 1);  // tilt_values
    put_u64(want, 1);
    put_f64(want, 0.0);
    put_f64(want, 2.0);  // lambdas
    put_f64(want, 0.5);
    ASSERT_EQ(want.size(), 138u);

    StagePredictor s;
    s.primary_grid_tensor = one_feature_no_split();
    s.aggregation_method = Aggregation::Combined;
    const Bytes b = mf::encode(model_of(s));
    // Stage count, bag count, tensor, absent indices, variant 2, three absent floats.
    ASSERT_EQ(b.size(), 8u + 8u + 138u + 1u + 4u + 3u);
    EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 16 + 138), want);
    EXPECT_EQ(Bytes(b.begin() + 154, b.end()), (Bytes{0, 2, 0, 0, 0, 0, 0, 0}));
}

TEST(ModelFileEncode, BoundPairsOmitOnlyInfiniteEnds) {
    StagePredictor s;
    s.primary_grid_tensor = one_feature_no_split();
    s.primary_grid_tensor.intervals = {{{-kInf, 2.5}, {2.5, kNaN}, {kInf, -kInf}}};
    const Bytes b = mf::encode(model_of(s));
    Bytes want;
    put_u64(want, 1);
    put_u64(want, 3);
    put_u64(want, 2);
    want.push_back(0);
    want.push_back(1);
    put_f64(want, 2.5);
    put_u64(want, 2);  // a NaN bound is stored
    want.push_back(1);
    put_f64(want, 2.5);
    want.push_back(1);
    put_f64(want, kNaN);
    put_u64(want, 2);  // +inf below and -inf above are not the omitted ends
    want.push_back(1);
    put_f64(want, kInf);
    want.push_back(1);
    put_f64(want, -kInf);
    const std::size_t at = 16 + 8 + 8 + 8 + 8 + 8;  // past splits and interval_counts
    EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + want.size()), want);
}

TEST(ModelFileEncode, StageSizesFollowTheOptionals) {
    StagePredictor s;
    s.primary_grid_tensor = one_feature_no_split();
    const std::size_t bare = 8 + 8 + 138 + 1 + 4 + 1 + 1 + 1;
    EXPECT_EQ(mf::encoded_size(model_of(s)), bare);
    s.candidate_indices = std::vector<std::uint64_t>{};
    EXPECT_EQ(mf::encoded_size(model_of(s)), bare + 8);
    s.candidate_indices = std::vector<std::uint64_t>{4, 5, 6};
    s.scaling_plus = 1.0;
    s.scaling_minus = 2.0;
    s.energy = 3.0;
    s.grid_tensors = {one_feature_no_split(), one_feature_no_split()};
    EXPECT_EQ(mf::encoded_size(model_of(s)), bare + 8 + 24 + 3 * 8 + 2 * 138);
    // A feature with s splits: intervals take 8 + 26s + 10 bytes, the other lists 8(s+1) more.
    s.primary_grid_tensor = tensor_with_splits({{1.0, 2.0, 3.0}}, 1.0, 1.0);
    EXPECT_EQ(mf::encoded_size(model_of(s)), bare + 8 + 24 + 3 * 8 + 2 * 138 + 3 * 8 + 3 * 24 + 26 * 3);
    for (const ORV& m : {model_of(s), awkward_model()}) EXPECT_EQ(mf::encode(m).size(), mf::encoded_size(m));
}

TEST(ModelFileDecode, RoundTripIsBitIdentical) {
    const ORV m = awkward_model();
    const Bytes b = mf::encode(m);
    const ORV back = mf::decode(b.data(), b.size());
    EXPECT_EQ(mf::encode(back), b);
    ASSERT_EQ(back.stages.size(), 3u);
    EXPECT_TRUE(std::signbit(back.stages[0].primary_grid_tensor.backbone_values[0][1]));
    EXPECT_TRUE(std::signbit(*back.stages[0].scaling_minus));
    EXPECT_TRUE(std::isnan(*back.stages[0].energy));
    EXPECT_TRUE(std::isnan(back.stages[0].primary_grid_tensor.intervals[1][1].first));
    EXPECT_EQ(back.stages[0].primary_grid_tensor.intervals[0].front().first, -kInf);
    EXPECT_EQ(back.stages[0].primary_grid_tensor.intervals[0].back().second, kInf);
    EXPECT_EQ(back.stages[0].primary_grid_tensor.scaling, 3.0);
    EXPECT_EQ(back.stages[0].aggregation_method, Aggregation::GeometricMean);
    EXPECT_EQ(back.stages[1].aggregation_method, Aggregation::Mean);
    EXPECT_FALSE(back.stages[1].candidate_indices.has_value());
    EXPECT_FALSE(back.stages[1].scaling_minus.has_value());

    const std::vector<double> x = {-1.0, 0.0, 0.0, 1.0, 2.5, kNaN, kNaN, -3.0, 1e9, 2.0};
    const MatrixView xv = MatrixView::row_major(x.data(), 5, 2);
    EXPECT_TRUE(bits_equal(back.predict(xv), m.predict(xv)));
}

TEST(ModelFileDecode, EveryStrictPrefixEndsWithTheEndOfDataError) {
    const Bytes b = mf::encode(awkward_model());
    for (std::size_t n = 0; n < b.size(); ++n) {
        const Bytes prefix(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        ASSERT_EQ(decode_error(prefix), kEnd) << "prefix of " << n << " bytes";
    }
}

TEST(ModelFileDecode, TrailingBytesAreIgnored) {
    Bytes b = mf::encode(awkward_model());
    const Bytes exact = b;
    b.insert(b.end(), {0xff, 0x02, 0x00, 0x7f});
    const ORV back = mf::decode(b.data(), b.size());
    EXPECT_EQ(mf::encode(back), exact);
}

TEST(ModelFileDecode, InvalidTagAndVariantMessages) {
    StagePredictor s;
    s.primary_grid_tensor = one_feature_no_split();
    const Bytes good = mf::encode(model_of(s));
    const std::size_t tag_at = 16 + 138;  // candidate_indices of the first stage

    Bytes bad_tag = good;
    bad_tag[tag_at] = 2;
    EXPECT_EQ(decode_error(bad_tag), "tag for enum is not valid, found 2");
    bad_tag[tag_at] = 200;
    EXPECT_EQ(decode_error(bad_tag), "tag for enum is not valid, found 200");

    Bytes bad_variant = good;
    bad_variant[tag_at + 1] = 3;
    EXPECT_EQ(decode_error(bad_variant), "invalid value: integer `3`, expected variant index 0 <= i < 3");
    bad_variant[tag_at + 4] = 0x80;  // high byte: the index is read as a 4-byte little-endian integer
    EXPECT_EQ(decode_error(bad_variant),
              "invalid value: integer `2147483651`, expected variant index 0 <= i < 3");
}

TEST(ModelFileDecode, BoundPairLengths) {
    StagePredictor s;
    s.primary_grid_tensor = one_feature_no_split();
    const Bytes good = mf::encode(model_of(s));
    const std::size_t pair_count_at = 16 + 8 + 8 + 8 + 8 + 8 + 8 + 8;

    for (std::uint8_t n : {0, 1}) {
        Bytes short_pair = good;
        short_pair[pair_count_at] = n;
        const std::string msg = decode_error(short_pair);
        EXPECT_NE(msg, "<decoded>");
        EXPECT_NE(msg, kEnd);
    }

    // A longer pair: the extra elements are read and dropped.
    Bytes long_pair(good.begin(), good.begin() + pair_count_at);
    put_u64(long_pair, 4);
    long_pair.insert(long_pair.end(), {0, 0, 0, 1});
    put_f64(long_pair, 9.0);
    long_pair.insert(long_pair.end(), good.begin() + pair_count_at + 10, good.end());
    const ORV back = mf::decode(long_pair.data(), long_pair.size());
    EXPECT_EQ(mf::encode(back), good);
}

TEST(ModelFileDecode, HugeStoredCountsDoNotAllocateBeforeTheData) {
    // Each count claims far more elements than memory could hold; only running
    // out of data may end the decode.
    const std::uint64_t huge = std::uint64_t{1} << 61;
    Bytes stages;
    put_u64(stages, huge);
    EXPECT_EQ(decode_error(stages), kEnd);

    Bytes bag;
    put_u64(bag, 1);
    put_u64(bag, huge);
    EXPECT_EQ(decode_error(bag), kEnd);

    Bytes splits;
    put_u64(splits, 1);
    put_u64(splits, 0);
    put_u64(splits, 1);
    put_u64(splits, huge);
    put_f64(splits, 1.0);
    EXPECT_EQ(decode_error(splits), kEnd);

    Bytes pair_len;
    put_u64(pair_len, 1);
    put_u64(pair_len, 0);
    put_u64(pair_len, 0);  // splits
    put_u64(pair_len, 0);  // interval_counts
    put_u64(pair_len, 1);
    put_u64(pair_len, 1);
    put_u64(pair_len, huge);
    pair_len.insert(pair_len.end(), {0, 0, 0});
    EXPECT_EQ(decode_error(pair_len), kEnd);
}

// Decoding checks that the parts of every tensor fit together, so that no
// operation of a loaded model meets lists it cannot index.
TEST(ModelFileDecode, ContradictoryModelsAreRejected) {
    using Edit = void (*)(ORV&);
    struct Case {
        const char* name;
        Edit edit;
        std::string message;
    };
    const std::string first = "stage 0, combined grid tensor";
    const std::vector<Case> cases = {
        {"short tilt", [](ORV& m) { m.stages[0].primary_grid_tensor.tilt_values[1].clear(); },
         first + ", feature 1: tilt_values has 0 entries, expected 2 for 1 splits"},
        {"long backbone", [](ORV& m) { m.stages[0].primary_grid_tensor.backbone_values[0].push_back(1.0); },
         first + ", feature 0: backbone_values has 3 entries, expected 2 for 1 splits"},
        {"counts", [](ORV& m) { m.stages[0].primary_grid_tensor.interval_counts[0].pop_back(); },
         first + ", feature 0: interval_counts has 1 entries, expected 2 for 1 splits"},
        {"intervals", [](ORV& m) { m.stages[0].primary_grid_tensor.intervals[1].pop_back(); },
         first + ", feature 1: intervals has 1 entries, expected 2 for 1 splits"},
        {"missing tilt feature", [](ORV& m) { m.stages[0].primary_grid_tensor.tilt_values.pop_back(); },
         first + ": tilt_values has 1 features but splits has 2"},
        {"NaN split", [](ORV& m) { m.stages[0].primary_grid_tensor.splits[1][0] = kNaN; },
         first + ", feature 1: split 0 is NaN"},
        {"unordered splits",
         [](ORV& m) {
             auto& t = m.stages[1].primary_grid_tensor;
             t = tensor_with_splits({{2.0, 1.0}, {0.0}}, 1.0, 1.0);
         },
         "stage 1, combined grid tensor, feature 0: splits are not in ascending order"},
        {"feature count between stages",
         [](ORV& m) { m.stages[1].primary_grid_tensor = tensor_with_splits({{1.0}}, 1.0, 1.0); },
         "stage 1, combined grid tensor has 1 features, expected 2"},
        {"bag tensor", [](ORV& m) { m.stages[0].grid_tensors[1].backbone_values[0].clear(); },
         "stage 0, grid tensor 1, feature 0: backbone_values has 0 entries, expected 2 for 1 splits"},
    };
    for (const Case& c : cases) {
        StagePredictor s;
        s.primary_grid_tensor = tensor_with_splits({{1.0}, {2.0}}, 1.0, 1.0);
        s.grid_tensors = {s.primary_grid_tensor, s.primary_grid_tensor};
        ORV m;
        m.stages = {s, s};
        const Bytes good = mf::encode(m);
        EXPECT_EQ(decode_error(good), "<decoded>") << c.name;
        c.edit(m);
        EXPECT_EQ(decode_error(mf::encode(m)), c.message) << c.name;
    }
}

TEST(ModelFileDecode, EdgeModelsFitsProduceStillLoad) {
    // Infinite splits come from a column holding infinities; equal neighbours
    // from ties; a model without features from a matrix without columns.
    StagePredictor s;
    s.primary_grid_tensor = tensor_with_splits({{-kInf, 0.0, 0.0, kInf}}, 1.0, 1.0);
    StagePredictor no_features;
    for (const ORV& m : {model_of(s), model_of(no_features)}) {
        const Bytes b = mf::encode(m);
        EXPECT_EQ(mf::encode(mf::decode(b.data(), b.size())), b);
    }
    // Width checks stay with prediction: any other width than the model's is
    // the caller's error, fewer columns included.
    const std::vector<double> x = {0.0, 0.0, 5.0, 5.0};
    for (const auto& [m, cols, message] :
         {std::tuple{model_of(no_features), std::size_t{1}, "x has 1 columns, but the model has 0 features"},
          std::tuple{model_of(s), std::size_t{0}, "x has 0 columns, but the model has 1 features"},
          std::tuple{model_of(s), std::size_t{2}, "x has 2 columns, but the model has 1 features"}}) {
        try {
            (void)m.predict(MatrixView::row_major(x.data(), 4 / std::max<std::size_t>(cols, 1), cols));
            ADD_FAILURE() << "no error for " << cols << " columns";
        } catch (const orv::ValueError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    EXPECT_EQ(model_of(s).predict(MatrixView::row_major(x.data(), 4, 1)).size(), 4u);
}

class ModelFileDisk : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("orv_model_file_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static void write_bytes(const std::string& p, const Bytes& b) {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    static Bytes read_bytes(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    std::filesystem::path dir_;
};

TEST_F(ModelFileDisk, SaveTruncatesAndLoadRoundTrips) {
    const std::string p = path("model.bin");
    write_bytes(p, Bytes(100000, 0xab));  // a longer older file must not survive underneath
    const ORV m = awkward_model();
    mf::save_to_file(m, p);
    EXPECT_EQ(read_bytes(p), mf::encode(m));
    const ORV back = mf::load_from_file(p);
    EXPECT_EQ(mf::encode(back), mf::encode(m));

    Bytes padded = mf::encode(m);
    padded.insert(padded.end(), 5, 0x01);
    write_bytes(p, padded);
    EXPECT_EQ(mf::encode(mf::load_from_file(p)), mf::encode(m));
}

TEST_F(ModelFileDisk, SaveReplacesThroughATemporaryFileAndRefusesNonRegularFiles) {
    const std::string p = path("model.bin");
    mf::save_to_file(awkward_model(), p);
    ::chmod(p.c_str(), 0640);
    const std::string link = path("link.bin");
    ASSERT_EQ(::symlink("model.bin", link.c_str()), 0);
    mf::save_to_file(ORV{}, link);  // replaces the file the link names, keeps the link
    EXPECT_EQ(read_bytes(p), mf::encode(ORV{}));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link.bin", "model.bin"}));  // no temporary file left
    const std::string longest = path(std::string(255, 'm'));  // a name at the file-name limit
    mf::save_to_file(ORV{}, longest);
    EXPECT_EQ(read_bytes(longest), mf::encode(ORV{}));

    // Neither call may block on the FIFO or read a device without end.
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& target : {fifo, std::string("/dev/zero")}) {
        try {
            (void)mf::load_from_file(target);
            ADD_FAILURE() << "loaded " << target;
        } catch (const IoError& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to read from file " + target + ": not a regular file");
            EXPECT_EQ(e.filename(), target);
        }
    }
    EXPECT_THROW(mf::save_to_file(ORV{}, fifo), IoError);
    try {
        mf::save_to_file(ORV{}, path("missing/model.bin"));
    } catch (const IoError& e) {
        EXPECT_EQ(e.os_errno(), ENOENT);
        EXPECT_EQ(e.filename(), path("missing/model.bin"));
    }
}

TEST_F(ModelFileDisk, IoAndDecodeErrorMessages) {
    const std::string missing_dir = path("no/such/dir/model.bin");
    try {
        mf::save_to_file(ORV{}, missing_dir);
        ADD_FAILURE() << "save into a missing directory succeeded";
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to write to file " + missing_dir + ": " + std::strerror(ENOENT));
    }

    const std::string missing = path("missing.bin");
    try {
        (void)mf::load_from_file(missing);
        ADD_FAILURE() << "load of a missing file succeeded";
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read from file " + missing + ": " + std::strerror(ENOENT));
    }

    try {
        (void)mf::load_from_file(dir_.string());
        ADD_FAILURE() << "load of a directory succeeded";
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to read from file " + dir_.string() + ": ", 0), 0u);
    }

    const std::string empty = path("empty.bin");
    write_bytes(empty, {});
    try {
        (void)mf::load_from_file(empty);
        ADD_FAILURE() << "load of an empty file succeeded";
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to deserialize ORV model: io error: unexpected end of file");
    }
}

}  // namespace
