#include "orv/forest/model_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <optional>

#include "orv/common/errors.hpp"
#include "orv/loss/loss.hpp"

namespace orv::forest::model_file {

namespace {

using grid_tensor::Bounds;
using grid_tensor::GridTensor;
using stage_predictor::Aggregation;
using stage_predictor::StagePredictor;

// ---- sizes (first pass of encode) ------------------------------------------

constexpr std::size_t kWord = 8;  // counts, unsigned integers and floats

// A model with missing cells is written in the versioned layout: this magic,
// a version word, then the headerless layout with the cells after each
// tensor's lambdas. Read as the headerless layout's stage count, the magic is
// about 7e17 stages, which no file holds: an older reader runs out of data
// and fails instead of loading part of a model.
constexpr std::uint8_t kMagic[kWord] = {0x89, 'O', 'R', 'V', '\r', '\n', 0x1a, '\n'};
// The headerless layout is version 0. Version 2 is version 1 with the model's
// loss between the version word and the stages: the loss's name (a count and
// its bytes), its quantile and the base score. It is written only for a model
// that needs it, so squared-error files keep their bytes.
constexpr std::uint64_t kCellsVersion = 1;
constexpr std::uint64_t kLossVersion = 2;
constexpr std::uint64_t kVersion = kLossVersion;
constexpr std::size_t kMaxLossName = 64;

bool tensor_has_cells(const GridTensor& t) {
    return !t.missing_counts.empty() || !t.missing_backbone.empty() || !t.missing_tilt.empty();
}

bool model_has_cells(const ORV& model) {
    for (const auto& s : model.stages) {
        if (tensor_has_cells(s.primary_grid_tensor)) return true;
        for (const auto& t : s.grid_tensors)
            if (tensor_has_cells(t)) return true;
    }
    return false;
}

bool model_has_loss(const ORV& model) { return model.loss != "squared_error" || model.base_score != 0.0; }

std::uint64_t version_of(const ORV& model) {
    return model_has_loss(model) ? kLossVersion : model_has_cells(model) ? kCellsVersion : 0;
}

std::size_t opt_f64_size(const std::optional<double>& v) { return v ? 1 + kWord : 1; }

std::size_t nested_words_size(const auto& outer) {
    std::size_t n = kWord;
    for (const auto& inner : outer) n += kWord + kWord * inner.size();
    return n;
}

bool lower_absent(double lower) { return lower <= -std::numeric_limits<double>::infinity(); }
bool upper_absent(double upper) { return upper >= std::numeric_limits<double>::infinity(); }

std::size_t tensor_size(const GridTensor& t, bool versioned) {
    std::size_t n = nested_words_size(t.splits) + nested_words_size(t.interval_counts);
    n += kWord;
    for (const auto& feature : t.intervals) {
        n += kWord;
        for (const Bounds& b : feature)
            n += kWord + (lower_absent(b.first) ? 1 : 1 + kWord) + (upper_absent(b.second) ? 1 : 1 + kWord);
    }
    n += kWord;  // scaling
    n += nested_words_size(t.backbone_values) + nested_words_size(t.tilt_values);
    n += 2 * kWord;  // lambdas
    if (versioned)
        n += 3 * kWord + kWord * (t.missing_counts.size() + t.missing_backbone.size() + t.missing_tilt.size());
    return n;
}

std::size_t stage_size(const StagePredictor& s, bool versioned) {
    std::size_t n = kWord;
    for (const auto& t : s.grid_tensors) n += tensor_size(t, versioned);
    n += tensor_size(s.primary_grid_tensor, versioned);
    n += s.candidate_indices ? 1 + kWord + kWord * s.candidate_indices->size() : 1;
    n += 4;
    n += opt_f64_size(s.scaling_plus) + opt_f64_size(s.scaling_minus) + opt_f64_size(s.energy);
    return n;
}

// ---- writer (second pass) --------------------------------------------------

class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& buf) : buf_(buf) {}

    void u8(std::uint8_t v) {
        room(1);
        buf_[pos_++] = v;
    }
    void u32(std::uint32_t v) {
        room(4);
        for (int i = 0; i < 4; ++i) buf_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void u64(std::uint64_t v) {
        room(8);
        for (int i = 0; i < 8; ++i) buf_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void count(std::size_t n) { u64(static_cast<std::uint64_t>(n)); }
    void opt_f64(const std::optional<double>& v) {
        if (!v) return u8(0);
        u8(1);
        f64(*v);
    }
    std::size_t pos() const { return pos_; }

private:
    // The buffer was sized by the first pass; running past it means the two
    // passes disagree.
    void room(std::size_t n) {
        if (buf_.size() - pos_ < n) throw InternalError("encoded model is larger than its computed size");
    }
    std::vector<std::uint8_t>& buf_;
    std::size_t pos_ = 0;
};

void write_nested_f64(Writer& w, const std::vector<std::vector<double>>& outer) {
    w.count(outer.size());
    for (const auto& inner : outer) {
        w.count(inner.size());
        for (double v : inner) w.f64(v);
    }
}

void write_tensor(Writer& w, const GridTensor& t, bool versioned) {
    write_nested_f64(w, t.splits);
    w.count(t.interval_counts.size());
    for (const auto& inner : t.interval_counts) {
        w.count(inner.size());
        for (std::uint64_t v : inner) w.u64(v);
    }
    w.count(t.intervals.size());
    for (const auto& feature : t.intervals) {
        w.count(feature.size());
        for (const Bounds& b : feature) {
            w.count(2);
            w.opt_f64(lower_absent(b.first) ? std::nullopt : std::optional<double>(b.first));
            w.opt_f64(upper_absent(b.second) ? std::nullopt : std::optional<double>(b.second));
        }
    }
    w.f64(t.scaling);
    write_nested_f64(w, t.backbone_values);
    write_nested_f64(w, t.tilt_values);
    w.f64(t.lambda_plus);
    w.f64(t.lambda_minus);
    if (!versioned) return;
    w.count(t.missing_counts.size());
    for (std::uint64_t v : t.missing_counts) w.u64(v);
    w.count(t.missing_backbone.size());
    for (double v : t.missing_backbone) w.f64(v);
    w.count(t.missing_tilt.size());
    for (double v : t.missing_tilt) w.f64(v);
}

void write_stage(Writer& w, const StagePredictor& s, bool versioned) {
    w.count(s.grid_tensors.size());
    for (const auto& t : s.grid_tensors) write_tensor(w, t, versioned);
    write_tensor(w, s.primary_grid_tensor, versioned);
    if (s.candidate_indices) {
        w.u8(1);
        w.count(s.candidate_indices->size());
        for (std::uint64_t v : *s.candidate_indices) w.u64(v);
    } else {
        w.u8(0);
    }
    w.u32(static_cast<std::uint32_t>(s.aggregation_method));
    w.opt_f64(s.scaling_plus);
    w.opt_f64(s.scaling_minus);
    w.opt_f64(s.energy);
}

// ---- reader ----------------------------------------------------------------

// A stored count sizes at most this much memory before the data confirms it.
constexpr std::size_t kPreallocBytes = std::size_t{1} << 20;

template <class T>
std::size_t prealloc(std::uint64_t count) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, kPreallocBytes / sizeof(T)));
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}

    std::uint8_t u8() {
        need(1);
        --left_;
        return *p_++;
    }
    std::uint32_t u32() {
        need(4);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
        p_ += 4;
        left_ -= 4;
        return v;
    }
    std::uint64_t u64() {
        need(8);
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
        p_ += 8;
        left_ -= 8;
        return v;
    }
    double f64() { return std::bit_cast<double>(u64()); }

    bool tag() {
        const std::uint8_t t = u8();
        if (t > 1) throw ValueError("tag for enum is not valid, found " + std::to_string(t));
        return t == 1;
    }
    std::optional<double> opt_f64() {
        if (!tag()) return std::nullopt;
        return f64();
    }

private:
    void need(std::size_t n) const {
        if (left_ < n) throw ValueError("io error: unexpected end of file");
    }
    const std::uint8_t* p_;
    std::size_t left_;
};

std::vector<double> read_f64s(Reader& r) {
    const std::uint64_t n = r.u64();
    std::vector<double> out;
    out.reserve(prealloc<double>(n));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(r.f64());
    return out;
}

std::vector<std::uint64_t> read_u64s(Reader& r) {
    const std::uint64_t n = r.u64();
    std::vector<std::uint64_t> out;
    out.reserve(prealloc<std::uint64_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(r.u64());
    return out;
}

template <class T, class ReadOne>
std::vector<T> read_seq(Reader& r, ReadOne read_one) {
    const std::uint64_t n = r.u64();
    std::vector<T> out;
    out.reserve(prealloc<T>(n));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(read_one(r));
    return out;
}

Bounds read_bounds(Reader& r) {
    const std::uint64_t n = r.u64();
    if (n < 2)
        throw ValueError("invalid length " + std::to_string(n) + ", expected an interval of two bounds");
    const std::optional<double> lower = r.opt_f64();
    const std::optional<double> upper = r.opt_f64();
    for (std::uint64_t i = 2; i < n; ++i) (void)r.opt_f64();  // extra elements are read and dropped
    return {lower.value_or(-std::numeric_limits<double>::infinity()),
            upper.value_or(std::numeric_limits<double>::infinity())};
}

GridTensor read_tensor(Reader& r, bool versioned) {
    GridTensor t;
    t.splits = read_seq<std::vector<double>>(r, read_f64s);
    t.interval_counts = read_seq<std::vector<std::uint64_t>>(r, read_u64s);
    t.intervals = read_seq<std::vector<Bounds>>(r, [](Reader& rr) { return read_seq<Bounds>(rr, read_bounds); });
    t.scaling = r.f64();
    t.backbone_values = read_seq<std::vector<double>>(r, read_f64s);
    t.tilt_values = read_seq<std::vector<double>>(r, read_f64s);
    t.lambda_plus = r.f64();
    t.lambda_minus = r.f64();
    if (versioned) {
        t.missing_counts = read_u64s(r);
        t.missing_backbone = read_f64s(r);
        t.missing_tilt = read_f64s(r);
    }
    return t;
}

StagePredictor read_stage(Reader& r, bool versioned) {
    StagePredictor s;
    s.grid_tensors = read_seq<GridTensor>(r, [versioned](Reader& rr) { return read_tensor(rr, versioned); });
    s.primary_grid_tensor = read_tensor(r, versioned);
    if (r.tag()) s.candidate_indices = read_u64s(r);
    const std::uint32_t agg = r.u32();
    if (agg > 2)
        throw ValueError("invalid value: integer `" + std::to_string(agg) + "`, expected variant index 0 <= i < 3");
    s.aggregation_method = static_cast<Aggregation>(agg);
    s.scaling_plus = r.opt_f64();
    s.scaling_minus = r.opt_f64();
    s.energy = r.opt_f64();
    return s;
}

// The loss block of version 2. Older files hold squared-error models, which
// is what a default ORV is.
void read_loss(Reader& r, ORV& model) {
    const std::uint64_t n = r.u64();
    if (n > kMaxLossName)
        throw ValueError("invalid length " + std::to_string(n) + " of the loss name, expected at most " +
                         std::to_string(kMaxLossName) + " bytes");
    std::string name;
    for (std::uint64_t i = 0; i < n; ++i) name.push_back(static_cast<char>(r.u8()));
    // The name is checked before it is shown: the bytes may be anything.
    if (std::find(loss::kLossNames.begin(), loss::kLossNames.end(), name) == loss::kLossNames.end())
        throw ValueError("unknown loss name in the model file");
    const double quantile = r.f64();
    if (name == "quantile" ? !(quantile > 0.0 && quantile < 1.0) : quantile != 0.5)
        throw ValueError("invalid quantile " + std::to_string(quantile) + " for loss '" + name + "'");
    const double base = r.f64();
    if (!std::isfinite(base)) throw ValueError("the base score is not finite");
    model.loss = std::move(name);
    model.quantile = quantile;
    model.base_score = base;
}

// ---- consistency of a decoded model ---------------------------------------
//
// The layout lets every list carry any length; the operations of a model rely
// on the lengths a fit produces. Checking them once here means a model that
// loads is a model every method can use.

std::string tensor_place(std::size_t stage, std::optional<std::size_t> bag_index) {
    std::string where = "stage " + std::to_string(stage) + ", ";
    return where + (bag_index ? "grid tensor " + std::to_string(*bag_index) : std::string("combined grid tensor"));
}

void check_tensor(const GridTensor& t, std::size_t n_features, const std::string& where) {
    const std::size_t p = t.splits.size();
    if (p != n_features)
        throw ValueError(where + " has " + std::to_string(p) + " features, expected " + std::to_string(n_features));
    auto check_outer = [&](std::size_t size, const char* name) {
        if (size != p)
            throw ValueError(where + ": " + name + " has " + std::to_string(size) + " features but splits has " +
                             std::to_string(p));
    };
    check_outer(t.interval_counts.size(), "interval_counts");
    check_outer(t.intervals.size(), "intervals");
    check_outer(t.backbone_values.size(), "backbone_values");
    check_outer(t.tilt_values.size(), "tilt_values");
    // Missing cells: none at all, or one per feature in each list.
    if (tensor_has_cells(t)) {
        check_outer(t.missing_counts.size(), "missing_counts");
        check_outer(t.missing_backbone.size(), "missing_backbone");
        check_outer(t.missing_tilt.size(), "missing_tilt");
    }
    for (std::size_t j = 0; j < p; ++j) {
        const std::vector<double>& splits = t.splits[j];
        const std::size_t expected = splits.size() + 1;
        auto check_inner = [&](std::size_t size, const char* name) {
            if (size != expected)
                throw ValueError(where + ", feature " + std::to_string(j) + ": " + name + " has " +
                                 std::to_string(size) + " entries, expected " + std::to_string(expected) + " for " +
                                 std::to_string(splits.size()) + " splits");
        };
        check_inner(t.interval_counts[j].size(), "interval_counts");
        check_inner(t.intervals[j].size(), "intervals");
        check_inner(t.backbone_values[j].size(), "backbone_values");
        check_inner(t.tilt_values[j].size(), "tilt_values");
        // The interval lookup is a binary search: it needs ordered, comparable
        // split points. Infinite ones are legal (a column holding infinities).
        for (std::size_t k = 0; k < splits.size(); ++k) {
            if (std::isnan(splits[k]))
                throw ValueError(where + ", feature " + std::to_string(j) + ": split " + std::to_string(k) + " is NaN");
            if (k > 0 && splits[k] < splits[k - 1])
                throw ValueError(where + ", feature " + std::to_string(j) + ": splits are not in ascending order");
        }
    }
}

// Every tensor of the model reads the same feature matrix.
void check_model(const ORV& model) {
    if (model.stages.empty()) return;
    const std::size_t p = model.stages.front().primary_grid_tensor.splits.size();
    for (std::size_t s = 0; s < model.stages.size(); ++s) {
        const StagePredictor& stage = model.stages[s];
        check_tensor(stage.primary_grid_tensor, p, tensor_place(s, std::nullopt));
        for (std::size_t t = 0; t < stage.grid_tensors.size(); ++t)
            check_tensor(stage.grid_tensors[t], p, tensor_place(s, t));
    }
}

// ---- files -----------------------------------------------------------------

[[noreturn]] void fail_io(const char* what, const std::string& path, int err) {
    throw IoError(std::string(what) + path + ": " + std::strerror(err), err, path);
}

[[noreturn]] void fail_not_regular(const char* what, const std::string& path) {
    throw IoError(std::string(what) + path + ": not a regular file", EINVAL, path);
}

constexpr const char* kWriteFailed = "Failed to write to file ";
constexpr const char* kReadFailed = "Failed to read from file ";

// Closes on every exit path; close errors are checked where they matter.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A name no other writer uses: pid, a per-process counter and the clock.
std::string temporary_name(const std::string& target) {
    static std::atomic<std::uint64_t> counter{0};
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    // Cut long names so the temporary name stays within the file-name limit.
    const std::string base = (slash == std::string::npos ? target : target.substr(slash + 1)).substr(0, 128);
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return dir + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(static_cast<std::uint64_t>(ts.tv_nsec));
}

}  // namespace

std::size_t encoded_size(const ORV& model) {
    const std::uint64_t version = version_of(model);
    const bool versioned = version != 0;
    std::size_t n = versioned ? 3 * kWord : kWord;
    if (version >= kLossVersion) n += 3 * kWord + model.loss.size();
    for (const auto& s : model.stages) n += stage_size(s, versioned);
    return n;
}

std::vector<std::uint8_t> encode(const ORV& model) {
    const std::uint64_t version = version_of(model);
    const bool versioned = version != 0;
    std::vector<std::uint8_t> buf(encoded_size(model));
    Writer w(buf);
    if (versioned) {
        for (std::uint8_t b : kMagic) w.u8(b);
        w.u64(version);
    }
    if (version >= kLossVersion) {
        w.count(model.loss.size());
        for (char c : model.loss) w.u8(static_cast<std::uint8_t>(c));
        w.f64(model.quantile);
        w.f64(model.base_score);
    }
    w.count(model.stages.size());
    for (const auto& s : model.stages) write_stage(w, s, versioned);
    if (w.pos() != buf.size()) throw InternalError("encoded model is smaller than its computed size");
    return buf;
}

ORV decode(const std::uint8_t* data, std::size_t size) {
    Reader r(data, size);
    // A headerless file starts with its stage count, never with the magic.
    const bool versioned = size >= kWord && std::memcmp(data, kMagic, kWord) == 0;
    std::uint64_t version = 0;
    if (versioned) {
        for (std::size_t i = 0; i < kWord; ++i) (void)r.u8();
        version = r.u64();
        if (version == 0 || version > kVersion)
            throw ValueError("unsupported version " + std::to_string(version) +
                             " of the model file; this build reads versions up to " + std::to_string(kVersion));
    }
    ORV model;
    if (version >= kLossVersion) read_loss(r, model);
    model.stages = read_seq<StagePredictor>(r, [versioned](Reader& rr) { return read_stage(rr, versioned); });
    check_model(model);
    return model;
}

void save_to_file(const ORV& model, const std::string& path) {
    std::vector<std::uint8_t> buf;
    try {
        buf = encode(model);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw ValueError(std::string("Failed to serialize ORV model: ") + e.what());
    }
    // open() would silently cut the name at an embedded NUL and write elsewhere.
    if (path.find('\0') != std::string::npos) fail_io(kWriteFailed, path, EINVAL);

    // The new content goes to a temporary file beside the target and replaces it
    // by rename, so the path always holds either the old model or the new one.
    // A symbolic link is followed: the file it names is replaced, the link stays.
    std::string target = path;
    struct stat st {};
    bool exists = false;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            if (errno != ENOENT) fail_io(kWriteFailed, path, errno);
            // A dangling link: write where it points, as open() would.
            std::vector<char> link(static_cast<std::size_t>(PATH_MAX) + 1, '\0');
            const ssize_t n = ::readlink(path.c_str(), link.data(), link.size() - 1);
            if (n < 0) fail_io(kWriteFailed, path, errno);
            const std::string dest(link.data(), static_cast<std::size_t>(n));
            target = dest.front() == '/' ? dest : directory_of(path) + "/" + dest;
        } else {
            target = resolved;
            std::free(resolved);
        }
    }
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fail_io(kWriteFailed, path, EISDIR);
        if (!S_ISREG(st.st_mode)) fail_not_regular(kWriteFailed, path);
        exists = true;
        // Replacing by rename needs only the directory's permission; refuse a
        // file that open(path, "wb") would refuse (mode 0444, for example).
        // Opened without O_TRUNC, so the old content stays until the rename;
        // O_NONBLOCK keeps a FIFO swapped in since the stat from blocking.
        Fd probe;
        probe.fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (probe.fd < 0) fail_io(kWriteFailed, path, errno);
    }

    const std::string tmp = temporary_name(target);
    Fd file;
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd < 0) fail_io(kWriteFailed, path, errno);
    auto fail_and_remove = [&](int err) {
        if (file.fd >= 0) ::close(file.release());
        ::unlink(tmp.c_str());
        fail_io(kWriteFailed, path, err);
    };
    // A replaced file keeps its permission bits; a new one gets 0666 & ~umask.
    if (exists && ::fchmod(file.fd, st.st_mode & 07777) != 0) fail_and_remove(errno);
    if (!write_all(file.fd, buf.data(), buf.size())) fail_and_remove(errno);
    // The data must be on disk before the rename makes it the target's content.
    if (::fsync(file.fd) != 0) fail_and_remove(errno);
    // A failed close can be the first report of a lost write (NFS, quota).
    if (::close(file.release()) != 0 && errno != EINTR) fail_and_remove(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail_and_remove(errno);
    // Persist the rename itself; some file systems refuse to sync a directory,
    // and by now the new file is in place either way.
    Fd dir;
    dir.fd = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) (void)::fsync(dir.fd);
}

ORV load_from_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) fail_io(kReadFailed, path, EINVAL);
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check below
    // refuses it (and devices such as /dev/zero) before anything is read.
    Fd file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) fail_io(kReadFailed, path, errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) fail_io(kReadFailed, path, errno);
    if (S_ISDIR(st.st_mode)) fail_io(kReadFailed, path, EISDIR);
    if (!S_ISREG(st.st_mode)) fail_not_regular(kReadFailed, path);
    std::vector<std::uint8_t> buf;
    if (st.st_size > 0) buf.reserve(static_cast<std::size_t>(st.st_size));
    std::vector<std::uint8_t> chunk(std::size_t{1} << 16);
    for (;;) {
        const ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_io(kReadFailed, path, errno);
        }
        if (n == 0) break;
        buf.insert(buf.end(), chunk.data(), chunk.data() + n);
    }
    try {
        return decode(buf.data(), buf.size());
    } catch (const ValueError& e) {
        throw ValueError(std::string("Failed to deserialize ORV model: ") + e.what());
    }
}

std::vector<std::uint8_t> to_bytes(const ORV& model) {
    try {
        return encode(model);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw ValueError(std::string("Failed to serialize ORV model: ") + e.what());
    }
}

ORV from_bytes(const std::uint8_t* data, std::size_t size) {
    try {
        return decode(data, size);
    } catch (const ValueError& e) {
        throw ValueError(std::string("Failed to deserialize ORV model: ") + e.what());
    }
}

}  // namespace orv::forest::model_file
