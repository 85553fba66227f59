// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolvane::server {

struct CopyReport {
    struct Table {
        std::string table;
        std::int64_t rows = 0;
    };
    std::vector<Table> tables;
};

// Copies every table of an SQLite store into an empty PostgreSQL database (migrated to the
// same schema version first) in one transaction, then checks each table's row count on
// both sides. Throws DatabaseError, leaving the target unchanged, on any failure.
CopyReport copyStore(const std::string& sqlitePath, const std::string& postgresUri,
                     const std::function<void(const std::string& table, std::int64_t rows)>& progress);

} // namespace tolvane::server
