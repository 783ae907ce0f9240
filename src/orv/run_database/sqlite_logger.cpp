/*
 * Buffers a fit's events in memory and writes them to SQLite in one transaction per flush.
 * start_run opens the file once, sets up the schema and inserts a run whose id tags the rows
 * written later. The push methods only append to vectors, and flush wraps write_buffers in BEGIN
 * and COMMIT and empties the vectors after the commit. A flush that has events needs start_run
 * first. Stmt takes its statements from a cache on the connection and turns SQLite error codes
 * into DbError, which becomes an IoError in start_run and a returned message in flush.
 */
#include "orv/run_database/sqlite_logger.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <list>
#include <thread>

#include "orv/common/errors.hpp"
#include "orv/common/json.hpp"

namespace orv::run_database {

// ---------------------------------------------------------------------------
// Connection and its prepared-statement cache.

class SqliteConnection {
public:
    // Twelve different texts reach the cache through Stmt, so they fit together. A Stmt holds a
    // bare pointer that eviction would finalize, so the capacity has to stay above the number of
    // statements in use at once.
    static constexpr std::size_t kCacheCapacity = 16;

    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    // The statements go first because sqlite3_close refuses, with SQLITE_BUSY, to close a
    // connection that still has unfinalized ones.
    ~SqliteConnection() {
        for (auto& c : cache_) sqlite3_finalize(c.stmt);
        sqlite3_close(db_);
    }
    // The object owns the handle and the cached statements, so a copy would finalize and close
    // them twice.
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    sqlite3* db() const { return db_; }
    std::string errmsg() const { return sqlite3_errmsg(db_); }

    // A ready statement for `sql` (reset, bindings cleared), or nullptr on failure.
    // Least recently used statements beyond the capacity are finalized; a flush
    // uses fewer distinct statements than that, so none in use is evicted.
    sqlite3_stmt* prepare_cached(const char* sql) {
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->sql == sql) {
                // splice relinks the node at the front without copying it, so the iterator stays
                // valid for the lines below and the back of the list remains the least recently
                // used entry.
                cache_.splice(cache_.begin(), cache_, it);
                // The return code is ignored because sqlite3_reset repeats the error of the
                // previous step, which was reported when it happened.
                sqlite3_reset(it->stmt);
                sqlite3_clear_bindings(it->stmt);
                return it->stmt;
            }
        }
        sqlite3_stmt* stmt = nullptr;
        // The length -1 makes SQLite read up to the terminator, and the persistent flag tells it
        // that the statement will be kept for a long time.
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return nullptr;
        }
        cache_.push_front(Cached{sql, stmt});
        if (cache_.size() > kCacheCapacity) {
            sqlite3_finalize(cache_.back().stmt);
            cache_.pop_back();
        }
        return stmt;
    }

    // Empty optional on success, otherwise the library's message.
    std::optional<std::string> exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return std::nullopt;
        // The message buffer can be null even on failure, for instance when memory ran out, so the
        // connection's own text is the fallback. sqlite3_free accepts null.
        std::string msg = err ? err : errmsg();
        sqlite3_free(err);
        return msg;
    }

    // exec() that keeps retrying while another connection holds a lock, up to
    // timeout_ms. The busy handler alone is not enough while a new file is set
    // up by several processes at once: switching the journal mode and a
    // statement that upgrades its read to a write get SQLITE_BUSY without the
    // handler being called.
    std::optional<std::string> exec_waiting(const char* sql, int timeout_ms) {
        // The deadline is tested after an attempt, so the statement runs at least once even with a
        // timeout of 0. An attempt may also wait inside the busy handler, so the whole call can
        // last longer than timeout_ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto err = exec(sql);
            // The low byte is the primary result code. An extended code such as
            // SQLITE_BUSY_SNAPSHOT, 517 = 2 * 256 + 5, is reduced to 5, which is SQLITE_BUSY, and
            // is retried like the plain one.
            const int code = sqlite3_errcode(db_) & 0xff;
            if (!err || (code != SQLITE_BUSY && code != SQLITE_LOCKED) ||
                std::chrono::steady_clock::now() >= deadline)
                return err;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    // sql is the lookup key and is compared by content, so equal texts at different addresses
    // share one statement.
    struct Cached {
        std::string sql;
        sqlite3_stmt* stmt;
    };
    sqlite3* db_;
    std::list<Cached> cache_;
};

namespace {

// Raised inside a flush or start_run step; carries the database's message.
struct DbError {
    std::string message;
};

// Binds parameters by index; unsigned 64-bit values keep their bits as a
// signed SQLite INTEGER. Text and blobs are copied by SQLite (the texts are
// often temporaries).
class Stmt {
public:
    // The cache keeps ownership, so a Stmt has no cleanup of its own. Two live Stmt objects with
    // the same text would share one statement and overwrite each other's bindings.
    Stmt(SqliteConnection& conn, const char* sql) : conn_(conn), stmt_(conn.prepare_cached(sql)) {
        if (!stmt_) throw DbError{conn.errmsg()};
    }

    // For example, 18446744073709551615 is stored as -1, and a reader has to cast it back to
    // unsigned. Values below 2^63 look the same either way.
    Stmt& u64(int i, std::uint64_t v) { return check(sqlite3_bind_int64(stmt_, i, static_cast<sqlite3_int64>(v))); }
    Stmt& i64(int i, std::int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
    Stmt& u64(int i, const std::optional<std::uint64_t>& v) { return v ? u64(i, *v) : null(i); }
    // SQLite stores a NaN double as NULL.
    Stmt& f64(int i, double v) { return check(sqlite3_bind_double(stmt_, i, v)); }
    Stmt& f64(int i, const std::optional<double>& v) { return v ? f64(i, *v) : null(i); }
    // The size is passed explicitly, so the view does not need a terminator.
    Stmt& text(int i, std::string_view s) {
        return check(sqlite3_bind_text64(stmt_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    Stmt& opt_text(int i, const std::optional<std::string>& s) { return s ? text(i, *s) : null(i); }
    Stmt& blob(int i, const Bytes& b) {
        // A null pointer would bind NULL; an empty byte string is an empty blob.
        if (b.empty()) return check(sqlite3_bind_zeroblob(stmt_, i, 0));
        return check(sqlite3_bind_blob64(stmt_, i, b.data(), b.size(), SQLITE_TRANSIENT));
    }
    Stmt& blob(int i, const std::optional<Bytes>& b) { return b ? blob(i, *b) : null(i); }
    Stmt& null(int i) { return check(sqlite3_bind_null(stmt_, i)); }

    // Runs to completion and resets, keeping the bindings for the caller to overwrite.
    void run() {
        // Rows are skipped and only SQLITE_DONE counts as success. The reset afterwards is
        // required, because binding to a statement that has been stepped and not reset fails with
        // SQLITE_MISUSE.
        int rc;
        while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) fail();
        sqlite3_reset(stmt_);
    }

    // The first column of the first row (INSERT ... RETURNING).
    std::int64_t run_returning_int() {
        // The value is read before run() steps again, since the next step invalidates the row's
        // columns. run() then takes the statement to its end, which outside an explicit
        // transaction also commits the insert.
        const int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW) fail();
        const std::int64_t v = sqlite3_column_int64(stmt_, 0);
        run();
        return v;
    }

private:
    // Returning the statement lets the binds be chained, and the first one that fails throws, so
    // the rest of the chain is not evaluated.
    Stmt& check(int rc) {
        if (rc != SQLITE_OK) throw DbError{conn_.errmsg()};
        return *this;
    }
    [[noreturn]] void fail() {
        // The message is copied before the reset because later calls on the connection may replace
        // it. The reset leaves the cached statement ready for its next user.
        std::string msg = conn_.errmsg();
        sqlite3_reset(stmt_);
        throw DbError{std::move(msg)};
    }
    SqliteConnection& conn_;
    sqlite3_stmt* stmt_;
};

// Run in order on each first start_run of a logger, so each statement has to be harmless on a file
// that already has the object. IF NOT EXISTS leaves an existing table as it is, which is why
// columns added later need a migration as well. The null entry must stay after the
// component_states table, since the migrations alter it.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS runs ( id INTEGER PRIMARY KEY, created_at TEXT NOT NULL, label TEXT, "
    "params_json TEXT NOT NULL, n_rows INTEGER NOT NULL, n_cols INTEGER NOT NULL, epochs INTEGER, "
    "n_trees_per_epoch INTEGER, run_type TEXT DEFAULT 'single_grid_tensor' CHECK(run_type IN "
    "('single_grid_tensor', 'orv_boosted')), notes TEXT )",
    "CREATE TABLE IF NOT EXISTS events ( id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER, tree_id INTEGER, iter_no INTEGER NOT NULL, action TEXT NOT NULL CHECK(action IN "
    "('split','resplit','merge')), col INTEGER NOT NULL, left_interval_idx INTEGER NOT NULL, split_value REAL, "
    "update_a REAL, update_b REAL, left_count INTEGER, right_count INTEGER, gain REAL, err_before REAL, "
    "err_after REAL, n_cells_after INTEGER NOT NULL, created_at TEXT NOT NULL )",
    "CREATE TABLE IF NOT EXISTS residual_updates ( run_id INTEGER NOT NULL REFERENCES runs(id), epoch INTEGER, "
    "tree_id INTEGER, iter_no INTEGER NOT NULL, sample_id INTEGER NOT NULL, residual REAL NOT NULL, y_hat REAL, "
    "PRIMARY KEY (run_id, epoch, tree_id, iter_no, sample_id) )",
    "CREATE TABLE IF NOT EXISTS residual_update_blobs ( run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER, tree_id INTEGER, iter_no INTEGER NOT NULL, data TEXT NOT NULL, "
    "PRIMARY KEY (run_id, epoch, tree_id, iter_no) )",
    "CREATE TABLE IF NOT EXISTS error_reduction_summaries ( run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER, tree_id INTEGER, iter_no INTEGER NOT NULL, col INTEGER NOT NULL, min_val REAL NOT NULL, "
    "max_val REAL NOT NULL, mean_val REAL NOT NULL, nan_count INTEGER NOT NULL, total_count INTEGER NOT NULL, "
    "PRIMARY KEY (run_id, epoch, tree_id, iter_no, col) )",
    "CREATE TABLE IF NOT EXISTS combined_grids ( run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER NOT NULL, energy REAL, scaling REAL, scaling_plus REAL, scaling_minus REAL, "
    "grid_json TEXT NOT NULL, f_plus_json TEXT, f_minus_json TEXT, PRIMARY KEY (run_id, epoch) )",
    "CREATE TABLE IF NOT EXISTS epoch_scalings ( run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER NOT NULL, scaling REAL NOT NULL, optimization_epoch INTEGER NOT NULL, "
    "PRIMARY KEY (run_id, epoch, optimization_epoch) )",
    "CREATE TABLE IF NOT EXISTS component_states ( run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER NOT NULL, tree_id INTEGER NOT NULL, iter_no INTEGER NOT NULL, col INTEGER NOT NULL, "
    "data BLOB NOT NULL, intervals_count INTEGER NOT NULL, created_at TEXT NOT NULL, "
    "PRIMARY KEY (run_id, epoch, tree_id, iter_no, col) )",
    nullptr,  // the component_states migrations run here
    "CREATE TABLE IF NOT EXISTS f_component_stats ( run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER NOT NULL, tree_id INTEGER NOT NULL, iter_no INTEGER NOT NULL, component TEXT NOT NULL "
    "CHECK(component IN ('f_plus', 'f_minus')), min_val REAL NOT NULL, max_val REAL NOT NULL, "
    "mean_val REAL NOT NULL, std_val REAL, p25 REAL, p50 REAL, p75 REAL, p95 REAL, p99 REAL, "
    "n_samples INTEGER NOT NULL, PRIMARY KEY (run_id, epoch, tree_id, iter_no, component) )",
    "CREATE TABLE IF NOT EXISTS training_errors ( run_id INTEGER NOT NULL REFERENCES runs(id), epoch INTEGER, "
    "tree_id INTEGER, err REAL NOT NULL, created_at TEXT NOT NULL, variant TEXT NOT NULL DEFAULT 'train' "
    "CHECK(variant IN ('train','test')), PRIMARY KEY (run_id, epoch, tree_id, variant) )",
    "CREATE TABLE IF NOT EXISTS combination_choices ( run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER NOT NULL, method TEXT NOT NULL, best_index INTEGER, candidates_json TEXT NOT NULL, "
    "created_at TEXT NOT NULL, PRIMARY KEY (run_id, epoch, method) )",
    "CREATE TABLE IF NOT EXISTS combination_candidates ( run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER NOT NULL, tree_id INTEGER NOT NULL, candidate_score REAL NOT NULL, "
    "is_best INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, PRIMARY KEY (run_id, epoch, tree_id) )",
    "CREATE INDEX IF NOT EXISTS idx_events_run_iter ON events(run_id, iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_events_run_action_col ON events(run_id, action, col)",
    "CREATE INDEX IF NOT EXISTS idx_residual_updates_run_iter ON residual_updates(run_id, iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_residual_updates_run_sample ON residual_updates(run_id, sample_id)",
    "CREATE INDEX IF NOT EXISTS idx_error_summaries_run_iter ON error_reduction_summaries(run_id, iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_component_states_loc ON component_states(run_id, epoch, tree_id, col, iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_f_stats_run_iter ON f_component_stats(run_id, epoch, tree_id, iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_f_stats_component ON f_component_stats(component)",
    "CREATE INDEX IF NOT EXISTS idx_combination_candidates_run_epoch ON combination_candidates(run_id, epoch)",
};

// Files written before these columns existed gain them; on newer files the
// ALTERs fail because the column exists, which is expected.
const char* const kMigrations[] = {
    "ALTER TABLE component_states ADD COLUMN backbone_data BLOB",
    "ALTER TABLE component_states ADD COLUMN tilt_data BLOB",
    "ALTER TABLE component_states ADD COLUMN lambda_plus REAL",
    "ALTER TABLE component_states ADD COLUMN lambda_minus REAL",
    "ALTER TABLE component_states ADD COLUMN missing_count INTEGER",
    "ALTER TABLE component_states ADD COLUMN missing_backbone REAL",
    "ALTER TABLE component_states ADD COLUMN missing_tilt REAL",
};

// RETURNING hands back the new id in the same statement, so no second query is needed.
const char* const kInsertRun =
    "INSERT INTO runs (created_at, label, params_json, n_rows, n_cols, epochs, n_trees_per_epoch, run_type) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) RETURNING id";
// Events have only the generated id as their key, so two equal events give two rows.
const char* const kInsertEvent =
    "INSERT INTO events ( run_id, epoch, tree_id, iter_no, action, col, left_interval_idx, split_value, update_a, "
    "update_b, left_count, right_count, gain, err_before, err_after, n_cells_after, created_at ) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
const char* const kInsertResidualBlob =
    "INSERT OR REPLACE INTO residual_update_blobs (run_id, epoch, tree_id, iter_no, data) VALUES (?1, ?2, ?3, ?4, ?5)";
// A plain INSERT, unlike the blob form: the same sample twice for one run, epoch, tree and
// iteration breaks the primary key, and the whole flush is rolled back.
const char* const kInsertResidual =
    "INSERT INTO residual_updates (run_id, epoch, tree_id, iter_no, sample_id, residual, y_hat) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6, ?7)";
// combined_grids is keyed by run and epoch, so a later snapshot of the same epoch takes the place
// of the earlier one.
const char* const kInsertCombinedGrid =
    "INSERT OR REPLACE INTO combined_grids (run_id, epoch, energy, scaling, scaling_plus, scaling_minus, grid_json, "
    "f_plus_json, f_minus_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// The key includes optimization_epoch, so one epoch can hold several scalings, one for each
// optimization epoch.
const char* const kInsertEpochScaling =
    "INSERT OR REPLACE INTO epoch_scalings (run_id, epoch, scaling, optimization_epoch) VALUES (?1, ?2, ?3, ?4)";
const char* const kInsertComponentState =
    "INSERT OR REPLACE INTO component_states (run_id, epoch, tree_id, iter_no, col, data, intervals_count, "
    "created_at, backbone_data, tilt_data, lambda_plus, lambda_minus, missing_count, missing_backbone, missing_tilt) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
const char* const kInsertFStats =
    "INSERT OR REPLACE INTO f_component_stats (run_id, epoch, tree_id, iter_no, component, min_val, max_val, "
    "mean_val, std_val, p25, p50, p75, p95, p99, n_samples) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, ?15)";
const char* const kInsertChoice =
    "INSERT OR REPLACE INTO combination_choices (run_id, epoch, method, best_index, candidates_json, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// The candidates are keyed by tree within a run and epoch, without the method. Replacing rows
// alone would leave trees of an earlier choice behind: after trees 1, 2, 3 and then 1, 2, tree 3
// would still be there.
const char* const kDeleteCandidates = "DELETE FROM combination_candidates WHERE run_id = ?1 AND epoch = ?2";
const char* const kInsertCandidate =
    "INSERT OR REPLACE INTO combination_candidates (run_id, epoch, tree_id, candidate_score, is_best, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// Gives an array with one object per sample, in the order of the updates. A missing y_hat is
// written as an explicit null, so each object has the same three keys, and both numbers go through
// the writer's 32-bit float form.
std::string updates_json(const std::vector<Update>& updates) {
    json::Writer w;
    w.begin_array();
    for (const Update& u : updates) {
        w.begin_object().key("sample_id").value(static_cast<std::uint64_t>(u.sample_id));
        w.key("residual").value_f32(u.residual);
        w.key("y_hat");
        if (u.y_hat) w.value_f32(*u.y_hat);
        else w.null();
        w.end_object();
    }
    w.end_array();
    return w.take();
}

// An absent vector becomes SQL NULL through opt_text, whereas an empty one still gives text, so a
// reader can tell the two apart.
std::optional<std::string> vector_json(const std::optional<std::vector<double>>& v) {
    if (!v) return std::nullopt;
    json::Writer w;
    w.values(*v);
    return w.take();
}

// Keeps the candidates in the order given. The same pairs also go to combination_candidates as
// rows, where that order is not recorded.
std::string candidates_json(const std::vector<std::pair<std::uint64_t, double>>& candidates) {
    json::Writer w;
    w.begin_array();
    for (const auto& [tree_id, score] : candidates)
        w.begin_object().key("score").value(score).key("tree_id").value(tree_id).end_object();
    w.end_array();
    return w.take();
}

// Fills parameters 6 to 15 of kInsertFStats. The caller binds 1 to 5, which hold the key, and the
// numbers must change together with the column list of that statement.
void stats_params(Stmt& st, const ComponentStats& s) {
    st.f64(6, s.min_val).f64(7, s.max_val).f64(8, s.mean_val).f64(9, s.std_val);
    st.f64(10, s.p25).f64(11, s.p50).f64(12, s.p75).f64(13, s.p95).f64(14, s.p99).u64(15, s.n_samples);
}

// Pads on the left for the time stamp: 7 gives "07" and 12 stays "12". Only non-negative values
// are passed.
std::string two_digits(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string rfc3339_now() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) throw IoError("failed to read the system clock");
    // gmtime_r gives UTC, which the final "Z" states, and fills a local struct instead of the
    // shared one that gmtime uses.
    std::tm tm{};
    if (gmtime_r(&ts.tv_sec, &tm) == nullptr) throw IoError("failed to format the current time");
    // tm_year counts from 1900 and, below, tm_mon counts from 0, hence the two additions.
    std::string year = std::to_string(tm.tm_year + 1900);
    while (year.size() < 4) year.insert(year.begin(), '0');
    std::string out = year + "-" + two_digits(tm.tm_mon + 1) + "-" + two_digits(tm.tm_mday) + "T" +
                      two_digits(tm.tm_hour) + ":" + two_digits(tm.tm_min) + ":" + two_digits(tm.tm_sec);
    // The fraction is padded to nine digits before its trailing zeros go: 5000000 ns becomes
    // "005000000" and then ".005". Without the padding it would read as ".5". A whole second has
    // no fraction, and this test also guarantees a non-zero digit at which the trimming stops.
    if (ts.tv_nsec != 0) {
        std::string frac = std::to_string(ts.tv_nsec);
        frac.insert(frac.begin(), 9 - frac.size(), '0');
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out + "Z";
}

// ---------------------------------------------------------------------------

SqliteBufferedLogger::SqliteBufferedLogger(const LoggerConfig& config)
    : path_(config.path),
      label_(config.label),
      record_residual_updates_(config.record_residual_updates),
      residual_updates_as_blobs_(config.residual_updates_as_blobs) {}

// Defined here because destroying conn_ needs the complete SqliteConnection type. Nothing is
// flushed on destruction, so events still in the buffers are lost unless the owner called flush
// before.
SqliteBufferedLogger::~SqliteBufferedLogger() = default;

namespace {

// The operating system's errno behind the last failure on db, when that
// failure was the file's (SQLite keeps the errno of its last failed system
// call, which for a lock or a schema error may be an unrelated, older one).
int file_errno(sqlite3* db) {
    // A failed open leaves no handle when SQLite could not allocate one.
    if (db == nullptr) return 0;
    // The mask removes the extended part, so SQLITE_CANTOPEN_ISDIR, 526 = 2 * 256 + 14, is matched
    // as SQLITE_CANTOPEN, 14. The function has to be called before anything else runs on db, as
    // the next call replaces the error code.
    switch (sqlite3_errcode(db) & 0xff) {
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_PERM:
            return sqlite3_system_errno(db);
        default:
            return 0;
    }
}

// A start-up failure of the database file, with the errno when the file
// itself failed, so that Python raises the matching OSError subclass.
[[noreturn]] void fail_start(const std::string& message, sqlite3* db, const std::string& path) {
    // A result of 0 means that the file itself did not fail, so the exception is raised without an
    // errno and without the path.
    const int err = file_errno(db);
    if (err != 0) throw IoError(message, err, path);
    throw IoError(message);
}

}  // namespace

// The first call opens and prepares the file, and later calls on the same logger reuse the
// connection and only insert another run. Buffered events carry no run id: flush gives them the id
// current at that moment, so events of one run must be flushed before the next start_run.
std::int64_t SqliteBufferedLogger::start_run(const std::string& params_json, std::uint64_t n_rows,
                                             std::uint64_t n_cols) {
    params_json_ = params_json;
    n_rows_ = n_rows;
    n_cols_ = n_cols;

    if (!conn_) {
        const std::string path = path_.value_or("");
        sqlite3* raw = nullptr;
        // SQLITE_OPEN_URI lets the path be a "file:" URI. SQLITE_OPEN_NOMUTEX leaves out the
        // connection's mutex, so two threads must not use this logger's connection at the same
        // time.
        const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                           SQLITE_OPEN_NOMUTEX,
                                       nullptr);
        if (rc != SQLITE_OK) {
            // SQLite usually returns a handle even when opening fails, and that handle has to be
            // closed. The message and the errno are read first because they belong to it.
            const std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
            const int err = file_errno(raw);
            sqlite3_close(raw);
            if (err != 0) throw IoError("Failed to open sqlite database for logging: " + msg, err, path);
            throw IoError("Failed to open sqlite database for logging: " + msg);
        }
        // The connection stays local until the whole setup has succeeded. If a step below throws,
        // it is closed and conn_ stays null, so another start_run begins again from the open.
        auto conn = std::make_unique<SqliteConnection>(raw);
        // Several fits may write one file at once: each waits for the others'
        // short write transactions instead of failing at once with "database
        // is locked".
        if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK)
            fail_start("Failed to apply pragmas: " + conn->errmsg(), raw, path);

        // These settings belong to the connection, not to the file, so they are applied at each
        // open. With WAL, NORMAL does not sync at each commit: a power cut may lose the latest
        // commits but does not corrupt the database. A positive cache_size counts pages, so 100000
        // pages of 4096 bytes allow about 410 MB.
        for (const char* pragma : {"PRAGMA synchronous = NORMAL", "PRAGMA temp_store = MEMORY",
                                   "PRAGMA cache_size = 100000"}) {
            if (auto err = conn->exec(pragma)) fail_start("Failed to apply pragmas: " + *err, raw, path);
        }
        (void)conn->exec("PRAGMA mmap_size=1073741824");  // an optimisation only

        // WAL lets readers go on while a flush writes. SQLite answers with the mode now in force
        // instead of an error when it cannot switch, as with an in-memory database, and exec
        // ignores that row, so the setup continues in the other mode.
        if (auto err = conn->exec_waiting("PRAGMA journal_mode = WAL", kBusyTimeoutMs)) fail_start("Failed to init schema: " + *err, raw, path);
        for (const char* sql : kSchema) {
            if (sql == nullptr) {
                // A column that already exists gives a plain error, not a busy one, so
                // exec_waiting returns at once. The result is ignored, and only a lock makes it
                // wait.
                for (const char* m : kMigrations) (void)conn->exec_waiting(m, kBusyTimeoutMs);
                continue;
            }
            if (auto err = conn->exec_waiting(sql, kBusyTimeoutMs))
                fail_start("Failed to init schema: " + *err, raw, path);
        }
        // raw stays valid after the move, because only the ownership of the connection object
        // changes hands.
        conn_ = std::move(conn);
        // Which file the fit writes to, so that flush can tell when it was
        // deleted or replaced meanwhile (an in-memory database has no name).
        const char* name = sqlite3_db_filename(raw, "main");
        // Device and inode together identify a file whatever its name. If stat fails here,
        // db_file_ stays empty and flush leaves out its check.
        struct stat st {};
        if (name != nullptr && *name != '\0' && ::stat(name, &st) == 0)
            db_file_ = DbFile{name, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }

    // Taken outside the try block, so a clock failure leaves as its own IoError without the
    // "Failed to insert run" prefix.
    const std::string created_at = rfc3339_now();
    try {
        // No transaction is open, so the run is committed at once: other connections see it before
        // the first flush, and it remains if a later flush fails.
        Stmt st(*conn_, kInsertRun);
        st.text(1, created_at).opt_text(2, label_).text(3, params_json_).u64(4, n_rows_).u64(5, n_cols_);
        // Parameters 6 and 7 are epochs and n_trees_per_epoch, which are stored as NULL. The run
        // type has to be one of the two values in the table's CHECK.
        st.null(6).null(7).text(8, "single_grid_tensor");
        run_id_ = st.run_returning_int();
    } catch (const DbError& e) {
        fail_start("Failed to insert run: " + e.message, conn_->db(), path_.value_or(""));
    }
    return *run_id_;
}

// Like the other push methods, this does no database work and cannot report a database error.
// Pushing before start_run is possible, since the connection and the run id are checked in flush.
void SqliteBufferedLogger::push_split_event(std::uint64_t epoch, std::uint64_t tree_id, SplitEvent event) {
    split_events_.emplace_back(epoch, tree_id, std::move(event));
}

void SqliteBufferedLogger::push_combined_grid(CombinedGridSnapshot snapshot) {
    combined_grids_.push_back(std::move(snapshot));
}

void SqliteBufferedLogger::push_epoch_scaling(std::uint64_t epoch, double scaling, std::uint64_t optimization_epoch) {
    epoch_scalings_.emplace_back(epoch, scaling, optimization_epoch);
}

void SqliteBufferedLogger::push_component_state(std::uint64_t epoch, std::uint64_t tree_id, ComponentStateSnapshot s) {
    component_states_.emplace_back(epoch, tree_id, std::move(s));
}

// Combined and fitted errors share one buffer of variants, so they are written in the order in
// which they were pushed.
void SqliteBufferedLogger::push_grid_error_combined(std::uint64_t epoch, bool is_test, double err) {
    grid_errors_.emplace_back(GridErrorCombinedMsg{epoch, err, is_test});
}

void SqliteBufferedLogger::push_grid_error_fitted(std::uint64_t epoch, std::uint64_t tree_id, bool is_test,
                                                  double err) {
    grid_errors_.emplace_back(GridErrorFittedMsg{epoch, tree_id, err, is_test});
}

void SqliteBufferedLogger::push_combination_choice(std::uint64_t epoch, std::string_view method,
                                                   std::optional<std::uint64_t> best_index,
                                                   std::vector<std::pair<std::uint64_t, double>> candidates) {
    // The name is copied because the view's text may be gone by the time of the flush.
    combination_choices_.push_back(ChoiceEntry{best_index, std::string(method), epoch, std::move(candidates)});
}

void SqliteBufferedLogger::push_f_component_stats(std::uint64_t epoch, std::uint64_t tree_id, std::uint64_t iter_no,
                                                  ComponentStats plus, ComponentStats minus) {
    f_component_stats_.push_back(FStatsEntry{plus, epoch, tree_id, iter_no, minus});
}

// Counts buffered entries, not the rows they will become: a choice with five candidates counts as
// 1 but writes six rows. flush only needs to know whether the sum is zero, so a new buffer has to
// be added here or its events could wait unnoticed.
std::size_t SqliteBufferedLogger::buffered_count() const {
    return split_events_.size() + combined_grids_.size() + epoch_scalings_.size() + component_states_.size() +
           f_component_stats_.size() + grid_errors_.size() + combination_choices_.size();
}

std::optional<std::string> SqliteBufferedLogger::flush() {
    // With empty buffers the flush succeeds before any other check, even if start_run was never
    // called or the file has gone.
    if (buffered_count() == 0) return std::nullopt;
    if (!conn_) return std::string("logger connection not initialized");
    if (db_file_) {
        // The connection still writes to the file it opened; if the path no
        // longer names it, the rows would go where no reader finds them.
        struct stat st {};
        // A file deleted and created again under the same name usually has another inode, so
        // comparing the name alone would miss it. The buffers are kept when this fails.
        if (::stat(db_file_->path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != db_file_->dev ||
            static_cast<std::uint64_t>(st.st_ino) != db_file_->ino)
            return "the database file " + db_file_->path + " was deleted or replaced during the fit";
    }
    // One transaction covers all the buffers, so readers see the whole flush or nothing, and the
    // rows do not each pay for a commit. DEFERRED takes no write lock until the first insert.
    if (auto err = conn_->exec("BEGIN DEFERRED")) return err;
    if (!run_id_) {
        (void)conn_->exec("ROLLBACK");
        // This happens when the file was set up but inserting the run failed, which leaves conn_
        // set and run_id_ empty.
        return std::string("run_id not set; call start_run before flush");
    }
    std::optional<std::string> err;
    try {
        err = write_buffers();
    } catch (const std::exception& e) {
        // write_buffers turns DbError into a message itself. This catches the rest, such as
        // std::bad_alloc, so that the transaction is still rolled back instead of staying open on
        // the connection.
        err = std::string(e.what());
    }
    // COMMIT can fail too, and its error goes through the same rollback.
    if (!err) err = conn_->exec("COMMIT");
    if (err) {
        // Nothing of this flush stays; the buffers are kept for a retry.
        (void)conn_->exec("ROLLBACK");
        return err;
    }
    // Cleared only after the commit. Clearing sooner would lose the events of a failed commit, and
    // not clearing at all would insert the same split events again at the next flush.
    split_events_.clear();
    combined_grids_.clear();
    epoch_scalings_.clear();
    component_states_.clear();
    f_component_stats_.clear();
    grid_errors_.clear();
    combination_choices_.clear();
    return std::nullopt;
}

// Runs inside the transaction that flush opened and must not begin or commit one. Each block skips
// an empty buffer, so its statement is not even prepared. An error stops the work at once and
// flush undoes the rows written so far.
std::optional<std::string> SqliteBufferedLogger::write_buffers() {
    const std::int64_t run = *run_id_;
    SqliteConnection& c = *conn_;
    try {
        if (!split_events_.empty()) {
            Stmt st(c, kInsertEvent);
            // One time stamp serves the whole batch, so created_at tells when the rows were
            // flushed, not when the splits took place.
            const std::string t1 = rfc3339_now();
            for (const auto& [epoch, tree_id, e] : split_events_) {
                // run() keeps the bindings, so each of the 17 parameters is set again for each
                // row; one left out would carry the previous event's value. The action text has to
                // pass the CHECK on the column.
                st.i64(1, run).u64(2, epoch).u64(3, tree_id).u64(4, e.iter_no).text(5, split_action_text(e.action));
                st.u64(6, e.col).u64(7, e.left_interval_idx).f64(8, e.split_value).f64(9, e.update_a);
                st.f64(10, e.update_b).u64(11, e.left_count).u64(12, e.right_count).f64(13, e.gain);
                st.f64(14, e.err_before).f64(15, e.err_after).u64(16, e.n_cells_after).text(17, t1);
                st.run();
            }
        }

        // The updates come from the same buffered split events, so they take up memory until the
        // flush whether or not they are recorded.
        if (record_residual_updates_ && !split_events_.empty()) {
            if (residual_updates_as_blobs_) {
                Stmt st(c, kInsertResidualBlob);
                for (const auto& [epoch, tree_id, e] : split_events_) {
                    // An event without updates writes no row here, the same as in the row form
                    // below. An event with 500 updates gives one row here and 500 there.
                    if (e.updates.empty()) continue;
                    st.i64(1, run).u64(2, epoch).u64(3, tree_id).u64(4, e.iter_no).text(5, updates_json(e.updates));
                    st.run();
                }
            } else {
                Stmt st(c, kInsertResidual);
                for (const auto& [epoch, tree_id, e] : split_events_) {
                    for (const Update& u : e.updates) {
                        st.i64(1, run).u64(2, epoch).u64(3, tree_id).u64(4, e.iter_no).u64(5, u.sample_id);
                        // Widening a float to double is exact, so the column shows the float's
                        // true value: 0.1f is stored as about 0.10000000149.
                        st.f64(6, static_cast<double>(u.residual));
                        if (u.y_hat) st.f64(7, static_cast<double>(*u.y_hat));
                        else st.null(7);
                        st.run();
                    }
                }
            }
        }

        if (!combined_grids_.empty()) {
            Stmt st(c, kInsertCombinedGrid);
            for (const auto& g : combined_grids_) {
                st.i64(1, run).u64(2, g.epoch).f64(3, g.energy).f64(4, g.scaling).f64(5, g.scaling_plus);
                st.f64(6, g.scaling_minus).text(7, g.grid_json).opt_text(8, vector_json(g.f_plus));
                // The JSON text is a temporary that ends with this statement, before run() is
                // called, so the binding depends on SQLite's own copy.
                st.opt_text(9, vector_json(g.f_minus));
                st.run();
            }
        }

        if (!epoch_scalings_.empty()) {
            Stmt st(c, kInsertEpochScaling);
            for (const auto& [epoch, scaling, opt_epoch] : epoch_scalings_) {
                // The parameters follow the column order of the insert, which puts the scaling
                // before optimization_epoch, unlike the primary key.
                st.i64(1, run).u64(2, epoch).f64(3, scaling).u64(4, opt_epoch);
                st.run();
            }
        }

        if (!component_states_.empty()) {
            const std::string t2 = rfc3339_now();
            Stmt st(c, kInsertComponentState);
            for (const auto& [epoch, tree_id, s] : component_states_) {
                // data is required, while the two optional blobs on the next line become NULL when
                // absent and an empty blob when present without bytes.
                st.i64(1, run).u64(2, epoch).u64(3, tree_id).u64(4, s.iter_no).u64(5, s.col).blob(6, s.data);
                st.u64(7, s.intervals_count).text(8, t2).blob(9, s.backbone_data).blob(10, s.tilt_data);
                st.f64(11, s.lambda_plus).f64(12, s.lambda_minus);
                st.u64(13, s.missing_count).f64(14, s.missing_backbone).f64(15, s.missing_tilt);
                st.run();
            }
        }

        if (!f_component_stats_.empty()) {
            Stmt st(c, kInsertFStats);
            for (const auto& e : f_component_stats_) {
                // One entry gives two rows that differ in component. It is part of the primary
                // key, so the second row does not replace the first.
                st.i64(1, run).u64(2, e.epoch).u64(3, e.tree_id).u64(4, e.iter_no).text(5, "f_plus");
                stats_params(st, e.plus);
                st.run();
                st.i64(1, run).u64(2, e.epoch).u64(3, e.tree_id).u64(4, e.iter_no).text(5, "f_minus");
                stats_params(st, e.minus);
                st.run();
            }
        }

        if (!combination_choices_.empty()) {
            const std::string t3 = rfc3339_now();
            // The three statements are used in turn within the loop, so all of them must stay in
            // the cache until it ends.
            Stmt choice(c, kInsertChoice);
            Stmt del(c, kDeleteCandidates);
            Stmt cand(c, kInsertCandidate);
            for (const auto& ch : combination_choices_) {
                choice.i64(1, run).u64(2, ch.epoch).text(3, ch.method).u64(4, ch.best_index);
                choice.text(5, candidates_json(ch.candidates)).text(6, t3);
                choice.run();
                // The old candidates go before the new ones are inserted. If two methods choose in
                // the same epoch, both keep their row in combination_choices, but the candidate
                // rows are those of the later one.
                del.i64(1, run).u64(2, ch.epoch);
                del.run();
                for (const auto& [tree_id, score] : ch.candidates) {
                    // best_index is compared with the tree id, not with the position in the list:
                    // with candidates for trees 3 and 7 and a best_index of 7, the second row is
                    // marked. Without a best_index, each row gets 0.
                    const bool best = ch.best_index && *ch.best_index == tree_id;
                    cand.i64(1, run).u64(2, ch.epoch).u64(3, tree_id).f64(4, score).i64(5, best ? 1 : 0).text(6, t3);
                    cand.run();
                }
            }
        }

        if (!grid_errors_.empty()) {
            const std::string t4 = rfc3339_now();
            Stmt st(c, "INSERT OR REPLACE INTO training_errors (run_id, epoch, tree_id, err, created_at, variant) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            for (const auto& ge : grid_errors_) {
                // The variant holds one of two message types, so whatever is not a fitted error is
                // a combined one, and std::get below cannot throw.
                if (const auto* f = std::get_if<GridErrorFittedMsg>(&ge)) {
                    st.i64(1, run).u64(2, f->epoch).u64(3, f->tree_id).f64(4, f->err);
                    st.text(5, t4).text(6, f->is_test ? "test" : "train");
                } else {
                    const auto& cm = std::get<GridErrorCombinedMsg>(ge);
                    // A combined error belongs to no single tree, so tree_id is NULL, which also
                    // lets a query tell it from the fitted errors.
                    st.i64(1, run).u64(2, cm.epoch).null(3).f64(4, cm.err);
                    st.text(5, t4).text(6, cm.is_test ? "test" : "train");
                }
                st.run();
            }
        }
    } catch (const DbError& e) {
        // DbError does not derive from std::exception, so it has to be caught here; the handler in
        // flush would let it through.
        return e.message;
    }
    return std::nullopt;
}

}  // namespace orv::run_database
