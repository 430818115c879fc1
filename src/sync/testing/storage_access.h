// Test access to a store's connection, under its lock as an operation
// would use it.
#pragma once

#include <string>

#include <sqlite3.h>

#include "sync/sync_storage.h"
#include "util/handle.h"

namespace sync_storage {

struct SyncStorageTestAccess {
    // Runs `fn(db)` with the store's lock held; an exception from `fn`
    // poisons the store, as one from an operation would.
    template<typename F>
    static auto with_connection(SyncStorage& storage, F fn)
    {
        return storage.locked([&](SyncStorage::Connection& connection) { return fn(SyncStorage::handle_of(connection)); });
    }

    // Runs `sql` on the store's connection.
    static Result<void> exec(SyncStorage& storage, const std::string& sql)
    {
        return with_connection(storage, [&](sqlite3* db) -> Result<void> {
            util::Handle<char, sqlite3_free> message;
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, message.out()) != SQLITE_OK)
                return util::fail(util::Error::io(message ? message.get() : "error"));
            return {};
        });
    }

    // The first column of the first row of `sql`, as text.
    static Result<std::string> query(SyncStorage& storage, const std::string& sql)
    {
        return with_connection(storage, [&](sqlite3* db) -> Result<std::string> {
            util::Handle<sqlite3_stmt, sqlite3_finalize> stmt;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, stmt.out(), nullptr) != SQLITE_OK)
                return util::fail(util::Error::io(sqlite3_errmsg(db)));
            std::string text;
            if (sqlite3_step(stmt.get()) == SQLITE_ROW && sqlite3_column_text(stmt.get(), 0))
                text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
            return text;
        });
    }
};

} // namespace sync_storage
