// Reads the reference vector files (tab-separated, '#' starts a comment line).
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::testing {

inline std::string vector_file_path(const std::string& name) {
    return std::string(ORV_VECTORS_DIR) + "/" + name;
}

// Opens a reference file, throwing with its path when it is missing so a test
// never passes or fails silently on an absent file.
inline std::ifstream open_vector_file(const std::string& name) {
    const std::string path = vector_file_path(name);
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open reference file " + path);
    return in;
}

inline std::vector<std::vector<std::string>> read_tsv(const std::string& name) {
    const std::string path = vector_file_path(name);
    std::ifstream in = open_vector_file(name);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t')) cols.push_back(col);
        rows.push_back(cols);
    }
    if (rows.empty()) throw std::runtime_error("reference file " + path + " has no rows");
    return rows;
}

}  // namespace orv::testing
