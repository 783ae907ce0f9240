// The run database: schema, run registration and the buffered flush, read
// back through the SQLite C API.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "orv/common/errors.hpp"
#include "orv/common/format.hpp"
#include "orv/forest/grid_snapshot.hpp"
#include "orv/run_database/evo_logger.hpp"
#include "orv/run_database/sqlite_logger.hpp"

namespace {

namespace rd = orv::run_database;
namespace fs = std::filesystem;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Owns a fresh directory for one test and deletes it with its contents on destruction, including
// the side files SQLite puts next to a database. Declare it before the loggers and connections
// that use it, so that they are closed first.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "orv_rundb_XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer, and the
        // final name is read back from that same string.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A second connection that reads what the logger wrote. Cells come back as
// text: NULL, integers in decimal, reals in %.17g, blobs as x'HEX'.
class Db {
public:
    explicit Db(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("open failed");
    }
    ~Db() { sqlite3_close(db_); }

    // Returning text lets a whole result be compared with a literal table in one check. A
    // statement that does not prepare, for instance because a column is missing, throws with
    // SQLite's own message.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(db_));
        std::vector<std::vector<std::string>> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) row.push_back(cell(st, c));
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return out;
    }
    std::string one(const std::string& sql) {
        auto r = rows(sql);
        // The marker differs from the NULL text of cell(), so a missing row cannot pass for a NULL
        // value.
        if (r.empty() || r[0].empty()) return "<no row>";
        return r[0][0];
    }
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            // SQLite allocates the message, so it is copied before being released with
            // sqlite3_free.
            std::string msg = err ? err : "";
            sqlite3_free(err);
            throw std::runtime_error("exec failed: " + msg);
        }
    }

private:
    static std::string cell(sqlite3_stmt* st, int c) {
        // The switch follows the type stored in the cell, not the declared column type. A real 1.0
        // prints as 1, just like the integer, so the expected tables cannot tell these two apart.
        switch (sqlite3_column_type(st, c)) {
            case SQLITE_NULL: return "NULL";
            case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(st, c));
            case SQLITE_FLOAT: {
                char buf[40];
                // Seventeen significant digits identify a double exactly, which is why a float 0.1
                // widened on storage shows up as 0.10000000149011612.
                std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(st, c));
                return buf;
            }
            case SQLITE_BLOB: {
                const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, c));
                const int n = sqlite3_column_bytes(st, c);
                std::string s = "x'";
                char buf[3];
                // An empty blob has length 0, so the loop does not touch the pointer, which SQLite
                // returns as null in that case, and the result is x''.
                for (int i = 0; i < n; ++i) {
                    std::snprintf(buf, sizeof buf, "%02X", p[i]);
                    s += buf;
                }
                return s + "'";
            }
            default: return reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        }
    }
    sqlite3* db_ = nullptr;
};

using Rows = std::vector<std::vector<std::string>>;

rd::LoggerConfig config_for(const std::string& path) {
    rd::LoggerConfig c;
    c.path = path;
    return c;
}

// YYYY-MM-DDTHH:MM:SS, then an optional fraction of 1..9 digits without a
// trailing zero, then Z.
bool is_rfc3339(const std::string& s) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    // The length check comes first so that the loop below can index s over the whole shape.
    if (s.size() < shape.size() + 1 || s.back() != 'Z') return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // A d in the shape asks for a digit, and the other characters, including the T, must match
        // literally.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    }
    const std::string frac = s.substr(shape.size(), s.size() - shape.size() - 1);
    if (frac.empty()) return true;
    // The fraction still has its dot here, so the limits 2 and 10 mean one to nine digits: .5
    // passes, while a lone dot and .50 do not.
    if (frac[0] != '.' || frac.size() < 2 || frac.size() > 10 || frac.back() == '0') return false;
    for (std::size_t i = 1; i < frac.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(frac[i]))) return false;
    return true;
}

// Fills the fields with distinct numbers, so a value bound to the wrong column shows up in the
// comparison. update_b is left unset and is expected back as NULL.
rd::SplitEvent split_event(std::uint64_t iter_no, std::vector<rd::Update> updates = {}) {
    rd::SplitEvent e;
    e.action = rd::SplitAction::Resplit;
    e.iter_no = iter_no;
    e.col = 2;
    e.left_interval_idx = 1;
    e.split_value = 0.5;
    e.update_a = 1.25;
    e.left_count = 3;
    e.right_count = 4;
    e.gain = kNaN;  // stored as NULL in a nullable column
    e.err_before = 2.0;
    e.err_after = 1.5;
    e.n_cells_after = 6;
    e.updates = std::move(updates);
    return e;
}

// The values are offsets from base, so two calls with different bases give rows that cannot be
// confused: base 10 has a median of 10.5, base 20 one of 20.5.
rd::ComponentStats stats(double base) {
    rd::ComponentStats s;
    s.min_val = base;
    s.max_val = base + 1;
    s.mean_val = base + 0.5;
    s.std_val = 0.25;
    s.p25 = base + 0.25;
    s.p50 = base + 0.5;
    s.p75 = base + 0.75;
    s.p95 = base + 0.95;
    s.p99 = base + 0.99;
    s.n_samples = 8;
    return s;
}

// ---------------------------------------------------------------------------

TEST(RunLogger, NoopLoggerWithoutPath) {
    auto logger = rd::create_logger(rd::LoggerConfig{});
    // Without a path nothing is recorded, and the run id is 0, which the database does not hand
    // out in these tests, where ids start at 1. flush returns an optional error text, so an empty
    // result means success here and in the tests below.
    EXPECT_EQ(logger->start_run("{}", 1, 1), 0);
    logger->push_grid_error_combined(0, false, 1.0);
    EXPECT_FALSE(logger->flush());
}

TEST(RunLogger, NothingTouchedBeforeStartRun) {
    TempDir dir;
    const std::string path = dir.file("run.db");
    auto logger = rd::create_logger(config_for(path));
    EXPECT_FALSE(logger->flush());  // nothing buffered: success without a connection
    EXPECT_FALSE(fs::exists(path));
    // One buffered row is enough to turn the silent success above into an error, because there is
    // now something to write and no connection. Neither the push nor the failed flush may create
    // the file.
    logger->push_combination_choice(0, "mean", std::nullopt, {});
    EXPECT_EQ(logger->flush(), "logger connection not initialized");
    EXPECT_FALSE(fs::exists(path));
}

TEST(RunLogger, SchemaAndRunRow) {
    TempDir dir;
    const std::string path = dir.file("run.db");
    auto logger = rd::create_logger(config_for(path));
    EXPECT_EQ(logger->start_run("{\"epochs\":3}", 120, 4), 1);

    Db db(path);
    // Ordering by rowid gives the order of creation, so the expected list fixes the sequence of
    // the schema statements as well as the names. The filter drops the objects SQLite creates for
    // itself.
    const Rows objects = db.rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
    const Rows want_objects = {
        {"table", "runs"},
        {"table", "events"},
        {"table", "residual_updates"},
        {"table", "residual_update_blobs"},
        {"table", "error_reduction_summaries"},
        {"table", "combined_grids"},
        {"table", "epoch_scalings"},
        {"table", "component_states"},
        {"table", "f_component_stats"},
        {"table", "training_errors"},
        {"table", "combination_choices"},
        {"table", "combination_candidates"},
        {"index", "idx_events_run_iter"},
        {"index", "idx_events_run_action_col"},
        {"index", "idx_residual_updates_run_iter"},
        {"index", "idx_residual_updates_run_sample"},
        {"index", "idx_error_summaries_run_iter"},
        {"index", "idx_component_states_loc"},
        {"index", "idx_f_stats_run_iter"},
        {"index", "idx_f_stats_component"},
        {"index", "idx_combination_candidates_run_epoch"},
    };
    EXPECT_EQ(objects, want_objects);
    // WAL mode is stored in the database file, so this separate connection can see what the logger
    // has set.
    EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.one("PRAGMA foreign_keys"), "0");
    // The column name is quoted because NOTNULL is an SQLite keyword. The seven columns after
    // created_at are nullable, which lets the migration test add them to a table that already
    // holds rows.
    const Rows cols = db.rows("SELECT name, type, \"notnull\" FROM pragma_table_info('component_states')");
    const Rows want_cols = {{"run_id", "INTEGER", "1"},     {"epoch", "INTEGER", "1"},
                            {"tree_id", "INTEGER", "1"},    {"iter_no", "INTEGER", "1"},
                            {"col", "INTEGER", "1"},        {"data", "BLOB", "1"},
                            {"intervals_count", "INTEGER", "1"}, {"created_at", "TEXT", "1"},
                            {"backbone_data", "BLOB", "0"}, {"tilt_data", "BLOB", "0"},
                            {"lambda_plus", "REAL", "0"},   {"lambda_minus", "REAL", "0"},
                            {"missing_count", "INTEGER", "0"}, {"missing_backbone", "REAL", "0"},
                            {"missing_tilt", "REAL", "0"}};
    EXPECT_EQ(cols, want_cols);

    const Rows run = db.rows(
        "SELECT id, label, params_json, n_rows, n_cols, epochs, n_trees_per_epoch, run_type, notes FROM runs");
    const Rows want_run = {{"1", "NULL", "{\"epochs\":3}", "120", "4", "NULL", "NULL", "single_grid_tensor", "NULL"}};
    EXPECT_EQ(run, want_run);
    EXPECT_TRUE(is_rfc3339(db.one("SELECT created_at FROM runs")));
}

TEST(RunLogger, RunIdsAndOwnRows) {
    TempDir dir;
    const std::string path = dir.file("run.db");
    rd::LoggerConfig labelled = config_for(path);
    labelled.label = "second";
    // Each pass closes its logger before the next one opens the same file, so the second run must
    // continue the ids and leave the first run's rows alone.
    for (int fit = 0; fit < 2; ++fit) {
        auto logger = rd::create_logger(fit == 0 ? config_for(path) : labelled);
        EXPECT_EQ(logger->start_run("{}", 10, 2), fit + 1);
        logger->push_epoch_scaling(0, 1.0 + fit, 0);
        EXPECT_FALSE(logger->flush());
    }
    // A second start_run on one logger registers another run on its connection.
    rd::SqliteBufferedLogger again(config_for(path));
    EXPECT_EQ(again.start_run("{}", 10, 2), 3);
    EXPECT_EQ(again.start_run("{\"b\":1}", 11, 2), 4);
    EXPECT_EQ(again.run_id(), 4);
    // The row belongs to the latest run of this logger. Run 3 therefore appears in the runs table
    // below but has no scaling row.
    again.push_epoch_scaling(0, 9.0, 0);
    EXPECT_FALSE(again.flush());

    Db db(path);
    EXPECT_EQ(db.rows("SELECT run_id, scaling FROM epoch_scalings ORDER BY run_id"),
              (Rows{{"1", "1"}, {"2", "2"}, {"4", "9"}}));
    EXPECT_EQ(db.rows("SELECT id, label, params_json, n_rows FROM runs ORDER BY id"),
              (Rows{{"1", "NULL", "{}", "10"}, {"2", "second", "{}", "10"}, {"3", "NULL", "{}", "10"},
                    {"4", "NULL", "{\"b\":1}", "11"}}));
}

TEST(RunLogger, MigrationsOnAnOlderFile) {
    TempDir dir;
    const std::string path = dir.file("old.db");
    {
        // The inner scope closes this connection before a logger opens the file.
        Db db(path);
        db.exec("CREATE TABLE component_states ( run_id INTEGER NOT NULL, epoch INTEGER NOT NULL, "
                "tree_id INTEGER NOT NULL, iter_no INTEGER NOT NULL, col INTEGER NOT NULL, data BLOB NOT NULL, "
                "intervals_count INTEGER NOT NULL, created_at TEXT NOT NULL, "
                "PRIMARY KEY (run_id, epoch, tree_id, iter_no, col) )");
        // Run id 0 cannot clash with the runs 1 and 2 registered below, so the old row must
        // survive both migrations unchanged, with NULL in the added columns.
        db.exec("INSERT INTO component_states VALUES (0, 0, 0, 0, 0, x'01', 1, 'then')");
    }
    const std::string cols_sql = "SELECT group_concat(name, ',') FROM pragma_table_info('component_states')";
    const std::string want =
        "run_id,epoch,tree_id,iter_no,col,data,intervals_count,created_at,backbone_data,tilt_data,lambda_plus,"
        "lambda_minus,missing_count,missing_backbone,missing_tilt";
    for (int fit = 0; fit < 2; ++fit) {  // the second start_run meets the columns already there
        auto logger = rd::create_logger(config_for(path));
        EXPECT_EQ(logger->start_run("{}", 1, 1), fit + 1);
        rd::ComponentStateSnapshot s;
        s.iter_no = 1;
        s.intervals_count = 1;
        s.lambda_plus = 2.0;
        logger->push_component_state(fit, 0, s);
        EXPECT_FALSE(logger->flush());
        Db db(path);
        // The list is compared in order: the original eight columns come first, the added ones are
        // appended behind them, and the second pass must not add them again.
        EXPECT_EQ(db.one(cols_sql), want);
    }
    Db db(path);
    EXPECT_EQ(db.rows("SELECT run_id, data, lambda_plus FROM component_states ORDER BY run_id"),
              (Rows{{"0", "x'01'", "NULL"}, {"1", "x''", "2"}, {"2", "x''", "2"}}));
}

TEST(RunLogger, OpenAndRegistrationFailures) {
    TempDir dir;
    const std::string prefix = "Failed to open sqlite database for logging: ";
    // The first path is a directory and the second lies in a directory that does not exist, two
    // separate reasons why SQLite cannot open the file.
    for (const std::string& path : {dir.path().string(), dir.file("missing/run.db")}) {
        SCOPED_TRACE(path);
        auto logger = rd::create_logger(config_for(path));
        try {
            logger->start_run("{}", 1, 1);
            ADD_FAILURE() << "start_run succeeded";
        } catch (const orv::IoError& e) {
            const std::string what = e.what();
            // rfind with position 0 tests for a prefix. The reason after it is not compared, only
            // required to be non-empty by the next check.
            EXPECT_EQ(what.rfind(prefix, 0), 0u) << what;
            EXPECT_GT(what.size(), prefix.size());
        }
    }

    // A file whose runs table refuses the row: the run is not registered and
    // a later flush reports it without touching the file.
    const std::string path = dir.file("strict.db");
    {
        Db db(path);
        // A runs table that is already there is kept, so its CHECK still applies when the logger
        // inserts 10 rows as n_rows. That makes the registration fail after the file has been
        // opened successfully.
        db.exec("CREATE TABLE runs ( id INTEGER PRIMARY KEY, created_at TEXT NOT NULL, label TEXT, "
                "params_json TEXT NOT NULL, n_rows INTEGER NOT NULL CHECK(n_rows < 5), n_cols INTEGER NOT NULL, "
                "epochs INTEGER, n_trees_per_epoch INTEGER, run_type TEXT, notes TEXT )");
    }
    rd::SqliteBufferedLogger logger(config_for(path));
    try {
        logger.start_run("{}", 10, 1);
        ADD_FAILURE() << "start_run succeeded";
    } catch (const orv::IoError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to insert run: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(logger.run_id());
    logger.push_epoch_scaling(0, 1.0, 0);
    EXPECT_EQ(logger.flush(), "run_id not set; call start_run before flush");
    // The failed flush keeps the buffered row, so the caller can still see that something was not
    // written.
    EXPECT_EQ(logger.buffered_count(), 1u);
    Db db(path);
    EXPECT_EQ(db.one("SELECT count(*) FROM epoch_scalings"), "0");
}

// ---------------------------------------------------------------------------

class Flush : public ::testing::Test {
protected:
    TempDir dir;
    // The initialiser reads dir, so dir has to be declared first. open() uses the value that path
    // has at the time of the call, which lets a test point it at another file for a further
    // logger.
    std::string path = dir.file("run.db");
    std::unique_ptr<rd::SqliteBufferedLogger> open(rd::LoggerConfig config) {
        config.path = path;
        auto logger = std::make_unique<rd::SqliteBufferedLogger>(config);
        logger->start_run("{}", 4, 3);
        return logger;
    }
};

TEST_F(Flush, SplitEventsAndComponentStates) {
    auto logger = open({});
    logger->push_split_event(1, 2, split_event(5));
    logger->push_split_event(1, 2, split_event(5));  // identical events are both kept
    rd::ComponentStateSnapshot s;
    s.iter_no = 5;
    s.col = 2;
    s.intervals_count = 1;
    // The values are stored as raw little-endian doubles of eight bytes. Negative infinity reads
    // back as 000000000000F0FF and 1.0 as 000000000000F03F, so infinite interval ends survive,
    // which the JSON form below cannot offer.
    s.data = rd::float_bytes({-kInf, kInf, 1.0});
    s.backbone_data = rd::float_bytes({1.0});
    s.lambda_minus = 0.5;
    s.missing_count = 7;  // a fit with missing values: the feature's missing cell
    s.missing_backbone = 0.25;
    s.missing_tilt = -1.0;
    logger->push_component_state(1, 2, s);
    rd::ComponentStateSnapshot empty;  // a feature without splits during the fit
    empty.col = 0;
    empty.intervals_count = 1;
    // This state has no data bytes, which is stored as an empty blob and not as NULL, since the
    // data column does not accept NULL. The optional fields left unset do become NULL.
    logger->push_component_state(1, 2, empty);
    ASSERT_FALSE(logger->flush());

    Db db(path);
    const Rows events = db.rows(
        "SELECT id, run_id, epoch, tree_id, iter_no, action, col, left_interval_idx, split_value, update_a, update_b, "
        "left_count, right_count, gain, err_before, err_after, n_cells_after FROM events ORDER BY id");
    ASSERT_EQ(events.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i][0], std::to_string(i + 1));  // each event gets its own id
        EXPECT_EQ(events[i][1], "1");
        // The first two columns, the id and the run id, were checked above; the remaining fifteen
        // are the same for both events.
        EXPECT_EQ(std::vector<std::string>(events[i].begin() + 2, events[i].end()),
                  (std::vector<std::string>{"1", "2", "5", "resplit", "2", "1", "0.5", "1.25", "NULL", "3", "4", "NULL",
                                            "2", "1.5", "6"}));
    }
    EXPECT_TRUE(is_rfc3339(db.one("SELECT created_at FROM events")));

    const Rows states = db.rows(
        "SELECT epoch, tree_id, iter_no, col, data, intervals_count, backbone_data, tilt_data, lambda_plus, "
        "lambda_minus, missing_count, missing_backbone, missing_tilt FROM component_states ORDER BY col");
    const Rows want_states = {
        {"1", "2", "0", "0", "x''", "1", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"},
        {"1", "2", "5", "2", "x'000000000000F0FF000000000000F07F000000000000F03F'", "1", "x'000000000000F03F'", "NULL",
         "NULL", "0.5", "7", "0.25", "-1"}};
    EXPECT_EQ(states, want_states);
    // Both rows of the one flush must carry the same timestamp, although they were pushed
    // separately.
    EXPECT_EQ(db.one("SELECT count(DISTINCT created_at) FROM component_states"), "1");
}

TEST_F(Flush, GridsScalingsAndStatistics) {
    auto logger = open({});
    rd::CombinedGridSnapshot g;
    g.epoch = 0;
    g.energy = 2.0;
    g.scaling = g.scaling_plus = 0.75;
    g.grid_json = "{\"first\":1}";
    g.f_plus = std::vector<double>{0.5, 1.25};
    logger->push_combined_grid(g);
    g.grid_json = "{\"second\":1}";  // same (run, epoch): replaces the first
    g.f_minus = std::vector<double>{kNaN, 1.0};
    // The snapshot is reused, so the second push still carries f_plus. The surviving row thus has
    // both lists, and the NaN in f_minus becomes a JSON null.
    logger->push_combined_grid(g);
    logger->push_epoch_scaling(0, 0.5, 0);
    // The optimisation epoch is part of the key, so this row stands beside the previous one for
    // epoch 0 instead of replacing it.
    logger->push_epoch_scaling(0, 0.25, 1);
    logger->push_epoch_scaling(1, 0.75, 1);
    // One push writes two rows, one per component, told apart by the component column. Sorting
    // that column in descending order puts f_plus before f_minus.
    logger->push_f_component_stats(1, 2, 3, stats(10), stats(20));
    ASSERT_FALSE(logger->flush());

    Db db(path);
    EXPECT_EQ(db.rows("SELECT epoch, energy, scaling, scaling_plus, scaling_minus, grid_json, f_plus_json, "
                      "f_minus_json FROM combined_grids"),
              (Rows{{"0", "2", "0.75", "0.75", "NULL", "{\"second\":1}", "[0.5,1.25]", "[null,1.0]"}}));
    EXPECT_EQ(db.rows("SELECT epoch, scaling, optimization_epoch FROM epoch_scalings ORDER BY epoch, "
                      "optimization_epoch"),
              (Rows{{"0", "0.5", "0"}, {"0", "0.25", "1"}, {"1", "0.75", "1"}}));
    EXPECT_EQ(db.rows("SELECT epoch, tree_id, iter_no, component, min_val, max_val, mean_val, std_val, p25, p50, p75, "
                      "p95, p99, n_samples FROM f_component_stats ORDER BY component DESC"),
              (Rows{{"1", "2", "3", "f_plus", "10", "11", "10.5", "0.25", "10.25", "10.5", "10.75", "10.949999999999999",
                     "10.99", "8"},
                    {"1", "2", "3", "f_minus", "20", "21", "20.5", "0.25", "20.25", "20.5", "20.75", "20.949999999999999",
                     "20.989999999999998", "8"}}));
}

TEST_F(Flush, GridErrorsAndCombinationChoices) {
    auto logger = open({});
    logger->push_grid_error_fitted(0, 3, false, 0.5);
    logger->push_grid_error_fitted(0, 3, false, 0.25);  // same key: replaces
    logger->push_grid_error_fitted(0, 3, true, 0.75);
    // The combined error belongs to no single tree, so its tree_id is NULL. SQLite treats NULLs in
    // a unique key as distinct, which is why both values, 1.5 and 2.5, are kept.
    logger->push_grid_error_combined(0, false, 1.5);
    logger->push_grid_error_combined(0, false, 2.5);  // NULL tree_id never collides
    // Only combination choices in one logger still get written (see below).
    logger->push_combination_choice(1, "medoid", 4, {{3, 0.5}, {4, 0.25}});
    logger->push_combination_choice(1, "mean", std::nullopt, {{5, 0.125}});  // replaces epoch 1's candidates
    logger->push_combination_choice(2, "medoid", 9, {{1, 1.0}, {2, 2.0}});    // best_index matches no candidate
    ASSERT_FALSE(logger->flush());

    Db db(path);
    EXPECT_EQ(db.rows("SELECT epoch, tree_id, err, variant FROM training_errors ORDER BY rowid"),
              (Rows{{"0", "3", "0.25", "train"}, {"0", "3", "0.75", "test"}, {"0", "NULL", "1.5", "train"},
                    {"0", "NULL", "2.5", "train"}}));
    // Choices are kept per epoch and method, so epoch 1 has two rows here, while the candidate
    // table below holds only the last push for that epoch. Within the JSON the score comes before
    // the tree id.
    EXPECT_EQ(db.rows("SELECT epoch, method, best_index, candidates_json FROM combination_choices ORDER BY epoch, method"),
              (Rows{{"1", "mean", "NULL", "[{\"score\":0.125,\"tree_id\":5}]"},
                    {"1", "medoid", "4", "[{\"score\":0.5,\"tree_id\":3},{\"score\":0.25,\"tree_id\":4}]"},
                    {"2", "medoid", "9", "[{\"score\":1.0,\"tree_id\":1},{\"score\":2.0,\"tree_id\":2}]"}}));
    // Candidate 5 has no best index to match, and index 9 is not among trees 1 and 2, so no row is
    // marked as best.
    EXPECT_EQ(db.rows("SELECT epoch, tree_id, candidate_score, is_best FROM combination_candidates ORDER BY epoch, "
                      "tree_id"),
              (Rows{{"1", "5", "0.125", "0"}, {"2", "1", "1", "0"}, {"2", "2", "2", "0"}}));
    EXPECT_TRUE(is_rfc3339(db.one("SELECT created_at FROM combination_candidates")));

    // A choice whose best_index names a candidate marks exactly that one; a
    // flush holding only choices is not skipped.
    logger->push_combination_choice(3, "medoid", 7, {{6, 0.5}, {7, 0.25}});
    ASSERT_FALSE(logger->flush());
    // The connection opened before the second flush is used again, since each new query sees what
    // has been committed by then.
    EXPECT_EQ(db.rows("SELECT tree_id, is_best FROM combination_candidates WHERE epoch = 3 ORDER BY tree_id"),
              (Rows{{"6", "0"}, {"7", "1"}}));
}

TEST_F(Flush, ResidualUpdateModes) {
    // The three updates cover a missing y_hat, two present values and a NaN residual, which the
    // two storage modes treat differently.
    const std::vector<rd::Update> updates = {{3, 0.1f, std::nullopt}, {4, -2.5f, 7.0f}, {5, std::nanf(""), 1e-7f}};
    struct Case {
        bool record, blobs;
        Rows rows, blobs_rows;
    };
    // The blob flag has no effect unless recording is on, as the second case shows. Rows store the
    // float widened to a double, so 0.1 reads 0.10000000149011612, while the JSON prints the short
    // float form 0.1. The blob also keeps the NaN residual as null.
    const Case cases[] = {
        {false, false, {}, {}},
        {false, true, {}, {}},
        {true,
         false,
         {{"9", "3", "0.10000000149011612", "NULL"}, {"9", "4", "-2.5", "7"}},
         {}},
        {true,
         true,
         {},
         {{"9", "[{\"sample_id\":3,\"residual\":0.1,\"y_hat\":null},{\"sample_id\":4,\"residual\":-2.5,\"y_hat\":7.0},"
                "{\"sample_id\":5,\"residual\":null,\"y_hat\":1e-7}]"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.record) + std::to_string(c.blobs));
        // A fresh directory per case starts each one with an empty database and run id 1. It
        // outlives the logger and the connection, which are declared later and so destroyed
        // earlier.
        TempDir d;
        path = d.file("run.db");
        rd::LoggerConfig config;
        config.record_residual_updates = c.record;
        config.residual_updates_as_blobs = c.blobs;
        auto logger = open(config);
        // The NaN residual cannot be stored as a row (NOT NULL), so row mode gets the first two only.
        logger->push_split_event(0, 1, split_event(9, c.blobs ? updates : std::vector<rd::Update>(updates.begin(), updates.begin() + 2)));
        logger->push_split_event(0, 1, split_event(10));  // no updates: no rows, no blob
        ASSERT_FALSE(logger->flush());
        Db db(path);
        EXPECT_EQ(db.rows("SELECT iter_no, sample_id, residual, y_hat FROM residual_updates ORDER BY sample_id"), c.rows);
        EXPECT_EQ(db.rows("SELECT iter_no, data FROM residual_update_blobs"), c.blobs_rows);
        // Both events are stored in each mode; the settings affect the residual updates alone.
        EXPECT_EQ(db.one("SELECT count(*) FROM events"), "2");
    }
}

// The connection keeps writing to the file it opened: a path that no longer
// names that file would swallow the run unseen, so flush reports it instead.
TEST_F(Flush, DatabaseDeletedOrReplacedDuringTheFitIsAnError) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "deleted");
        path = dir.file(replace ? "replaced.db" : "deleted.db");
        auto logger = open({});
        logger->push_epoch_scaling(0, 1.0, 0);
        if (replace) {
            {
                // The scope closes the other database before the rename, so a complete and valid
                // SQLite file takes the place of the original. The check must therefore compare
                // the file itself, not just whether the path exists or opens.
                Db other(dir.file("other.db"));
                other.exec("CREATE TABLE t (x)");
            }
            fs::rename(dir.file("other.db"), path);
        } else {
            fs::remove(path);
        }
        const auto err = logger->flush();
        ASSERT_TRUE(err);
        // The message names the resolved path. The test resolves the directory and appends the
        // file name, because the file itself may be gone and canonical needs an existing path.
        EXPECT_EQ(*err, "the database file " + (fs::canonical(dir.path()) / fs::path(path).filename()).string() +
                            " was deleted or replaced during the fit");
        // The row stays buffered after the error, so the run's data is not lost with the file.
        EXPECT_EQ(logger->buffered_count(), 1u);
    }
    // A path that still names the opened file flushes as usual.
    path = dir.file("kept.db");
    auto logger = open({});
    logger->push_epoch_scaling(0, 1.0, 0);
    EXPECT_FALSE(logger->flush());
}

TEST_F(Flush, FailureWritesNothingAndKeepsBuffers) {
    auto logger = open({});
    logger->push_split_event(0, 0, split_event(1));
    logger->push_combined_grid(rd::CombinedGridSnapshot{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "{}",
                                                        std::nullopt, std::nullopt, 0});
    // SQLite stores a bound NaN as NULL, so the constraint on the err column rejects this row. The
    // event and the grid ahead of it in the same flush must then be rolled back too.
    logger->push_grid_error_fitted(0, 0, false, kNaN);  // NOT NULL column: the last group fails
    EXPECT_EQ(logger->buffered_count(), 3u);
    const auto err = logger->flush();
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("NOT NULL"), std::string::npos) << *err;
    // The count is still 3, not 1: rows written before the failure stay in the buffers as well,
    // since their insert was undone.
    EXPECT_EQ(logger->buffered_count(), 3u);
    Db db(path);
    EXPECT_EQ(db.one("SELECT count(*) FROM events"), "0");
    EXPECT_EQ(db.one("SELECT count(*) FROM combined_grids"), "0");

    // A failure from outside the data: once it is gone, the retry writes every row once.
    TempDir d2;
    path = d2.file("run.db");
    auto retry = open({});
    Db db2(path);
    // The trigger is added from a second connection after the logger has opened the file. It
    // blocks one table without touching the buffered data, and its text comes back from flush
    // unchanged.
    db2.exec("CREATE TRIGGER refuse BEFORE INSERT ON training_errors BEGIN SELECT RAISE(ABORT, 'refused'); END");
    retry->push_split_event(0, 0, split_event(1));
    retry->push_epoch_scaling(0, 1.0, 0);
    retry->push_grid_error_combined(0, false, 1.0);
    EXPECT_EQ(retry->flush(), "refused");
    EXPECT_EQ(db2.one("SELECT count(*) FROM events"), "0");
    EXPECT_EQ(db2.one("SELECT count(*) FROM epoch_scalings"), "0");
    db2.exec("DROP TRIGGER refuse");
    // The retry goes through the same buffers, so counts of exactly 1 below show that the failed
    // attempt left nothing behind that would be written twice.
    EXPECT_FALSE(retry->flush());
    EXPECT_EQ(retry->buffered_count(), 0u);
    EXPECT_EQ(db2.one("SELECT count(*) FROM events"), "1");
    EXPECT_EQ(db2.one("SELECT count(*) FROM epoch_scalings"), "1");
    EXPECT_EQ(db2.one("SELECT count(*) FROM training_errors"), "1");

    // Emptied buffers: a second flush writes nothing more.
    EXPECT_FALSE(retry->flush());
    EXPECT_EQ(db2.one("SELECT count(*) FROM events"), "1");

    // Duplicate residual rows fail the flush under the plain INSERT.
    TempDir d3;
    path = d3.file("run.db");
    rd::LoggerConfig rows_mode;
    rows_mode.record_residual_updates = true;
    auto dup = open(rows_mode);
    dup->push_split_event(0, 0, split_event(1, {{3, 1.0f, std::nullopt}}));
    // Both updates concern sample 3 at iteration 1 of the same tree, so the second row violates
    // the key although its residual differs. Nothing is replaced silently, and the two events are
    // rolled back with the residual rows.
    dup->push_split_event(0, 0, split_event(1, {{3, 2.0f, std::nullopt}}));
    EXPECT_TRUE(dup->flush());
    Db db3(path);
    EXPECT_EQ(db3.one("SELECT count(*) FROM events"), "0");
    EXPECT_EQ(db3.one("SELECT count(*) FROM residual_updates"), "0");
}

// ---------------------------------------------------------------------------

TEST(RunDatabaseTexts, GridJson) {
    orv::grid_tensor::GridTensor t;
    // Feature 0 has one split and so two intervals, feature 1 has none and a single interval over
    // the whole line. The backbone, tilt and count lists follow that shape.
    t.splits = {{0.5}, {}};
    t.interval_counts = {{2, 2}, {4}};
    t.intervals = {{{-kInf, 0.5}, {0.5, kInf}}, {{-kInf, kInf}}};
    t.backbone_values = {{1.0, 2.0}, {3.0}};
    t.tilt_values = {{0.0, 0.5}, {0.0}};
    t.lambda_plus = 1.5;
    t.lambda_minus = 0.25;
    // The keys appear in alphabetical order and infinite interval ends become null. grid_values is
    // derived and not a field set above: backbone 2 with tilt 0.5 gives 2 * 2 * cosh(0.5) / 2,
    // about 2.255, while a tilt of 0 leaves the backbone as it is. json_number formats the
    // expected value so that its digits match.
    const std::string want = "{\"backbone_values\":[[1.0,2.0],[3.0]],\"grid_values\":[[1.0," +
                             orv::format::json_number(2.0 * std::cosh(0.5)) +
                             "],[3.0]],\"intervals\":[[[null,0.5],[0.5,null]],[[null,null]]],\"lambda_minus\":0.25,"
                             "\"lambda_plus\":1.5,\"splits\":[[0.5],[]],\"tilt_values\":[[0.0,0.5],[0.0]]}";
    EXPECT_EQ(orv::forest::grid_json(t), want);
}

TEST(RunDatabaseTexts, TimestampForm) {
    const std::string now = rd::rfc3339_now();
    EXPECT_TRUE(is_rfc3339(now)) << now;
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // The year is compared in UTC through gmtime_r, since the trailing Z promises UTC; tm_year
    // counts from 1900, hence the offset.
    EXPECT_EQ(now.substr(0, 4), std::to_string(tm.tm_year + 1900));
}

}  // namespace
