// Reads the reference vector files (tab-separated, '#' starts a comment line).
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::testing {

inline std::vector<std::vector<std::string>> read_tsv(const std::string& name) {
    const std::string path = std::string(ORV_VECTORS_DIR) + "/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open reference file " + path);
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
