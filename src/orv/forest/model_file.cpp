#include "orv/forest/model_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "orv/common/errors.hpp"

namespace orv::forest::model_file {

namespace {

using grid_tensor::Bounds;
using grid_tensor::GridTensor;
using stage_predictor::Aggregation;
using stage_predictor::StagePredictor;

// ---- sizes (first pass of encode) ------------------------------------------

constexpr std::size_t kWord = 8;  // counts, unsigned integers and floats

std::size_t opt_f64_size(const std::optional<double>& v) { return v ? 1 + kWord : 1; }

std::size_t nested_words_size(const auto& outer) {
    std::size_t n = kWord;
    for (const auto& inner : outer) n += kWord + kWord * inner.size();
    return n;
}

bool lower_absent(double lower) { return lower <= -std::numeric_limits<double>::infinity(); }
bool upper_absent(double upper) { return upper >= std::numeric_limits<double>::infinity(); }

std::size_t tensor_size(const GridTensor& t) {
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
    return n;
}

std::size_t stage_size(const StagePredictor& s) {
    std::size_t n = kWord;
    for (const auto& t : s.grid_tensors) n += tensor_size(t);
    n += tensor_size(s.primary_grid_tensor);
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

void write_tensor(Writer& w, const GridTensor& t) {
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
}

void write_stage(Writer& w, const StagePredictor& s) {
    w.count(s.grid_tensors.size());
    for (const auto& t : s.grid_tensors) write_tensor(w, t);
    write_tensor(w, s.primary_grid_tensor);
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

GridTensor read_tensor(Reader& r) {
    GridTensor t;
    t.splits = read_seq<std::vector<double>>(r, read_f64s);
    t.interval_counts = read_seq<std::vector<std::uint64_t>>(r, read_u64s);
    t.intervals = read_seq<std::vector<Bounds>>(r, [](Reader& rr) { return read_seq<Bounds>(rr, read_bounds); });
    t.scaling = r.f64();
    t.backbone_values = read_seq<std::vector<double>>(r, read_f64s);
    t.tilt_values = read_seq<std::vector<double>>(r, read_f64s);
    t.lambda_plus = r.f64();
    t.lambda_minus = r.f64();
    return t;
}

StagePredictor read_stage(Reader& r) {
    StagePredictor s;
    s.grid_tensors = read_seq<GridTensor>(r, read_tensor);
    s.primary_grid_tensor = read_tensor(r);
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

std::string os_error_text(int err) { return std::strerror(err); }

}  // namespace

std::size_t encoded_size(const ORV& model) {
    std::size_t n = kWord;
    for (const auto& s : model.stages) n += stage_size(s);
    return n;
}

std::vector<std::uint8_t> encode(const ORV& model) {
    std::vector<std::uint8_t> buf(encoded_size(model));
    Writer w(buf);
    w.count(model.stages.size());
    for (const auto& s : model.stages) write_stage(w, s);
    if (w.pos() != buf.size()) throw InternalError("encoded model is smaller than its computed size");
    return buf;
}

ORV decode(const std::uint8_t* data, std::size_t size) {
    Reader r(data, size);
    ORV model;
    model.stages = read_seq<StagePredictor>(r, read_stage);
    return model;
}

void save_to_file(const ORV& model, const std::string& path) {
    std::vector<std::uint8_t> buf;
    try {
        buf = encode(model);
    } catch (const std::exception& e) {
        throw ValueError(std::string("Failed to serialize ORV model: ") + e.what());
    }
    auto fail = [&](int err) -> void {
        throw IoError("Failed to write to file " + path + ": " + os_error_text(err));
    };
    // open() would silently cut the name at an embedded NUL and write elsewhere.
    if (path.find('\0') != std::string::npos) fail(EINVAL);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail(errno);
    std::size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            fail(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // A failed close can be the first report of a lost write (NFS, quota).
    if (::close(fd) != 0 && errno != EINTR) fail(errno);
}

ORV load_from_file(const std::string& path) {
    auto fail = [&](int err) -> void {
        throw IoError("Failed to read from file " + path + ": " + os_error_text(err));
    };
    if (path.find('\0') != std::string::npos) fail(EINVAL);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno);
    std::vector<std::uint8_t> buf;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        buf.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            fail(err);
        }
        if (n == 0) break;
        buf.insert(buf.end(), chunk, chunk + n);
    }
    ::close(fd);
    try {
        return decode(buf.data(), buf.size());
    } catch (const ValueError& e) {
        throw ValueError(std::string("Failed to deserialize ORV model: ") + e.what());
    }
}

std::vector<std::uint8_t> to_bytes(const ORV& model) {
    try {
        return encode(model);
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
