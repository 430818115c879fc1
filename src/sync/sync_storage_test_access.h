// Test access to a store's connection, under its lock as an operation
// would use it.
#pragma once

#include <string>

#include <sqlite3.h>

#include "sync/sync_storage.h"

namespace sync_storage {

struct SyncStorageTestAccess {
    // Runs `fn(db)` with the store's lock held; an exception from `fn`
    // poisons the store, as one from an operation would.
    template<typename F>
    static auto with_connection(SyncStorage& storage, F fn)
    {
        return storage.locked([&] { return fn(storage.m_db); });
    }

    // Runs `sql` on the store's connection.
    static Result<void> exec(SyncStorage& storage, const std::string& sql)
    {
        return with_connection(storage, [&](sqlite3* db) -> Result<void> {
            char* message = nullptr;
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
                std::string text = message ? message : "error";
                sqlite3_free(message);
                return util::fail(util::Error::io(text));
            }
            return {};
        });
    }

    // The first column of the first row of `sql`, as text.
    static Result<std::string> query(SyncStorage& storage, const std::string& sql)
    {
        return with_connection(storage, [&](sqlite3* db) -> Result<std::string> {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
                return util::fail(util::Error::io(sqlite3_errmsg(db)));
            std::string text;
            if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
                text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            sqlite3_finalize(stmt);
            return text;
        });
    }
};

} // namespace sync_storage
