/*
 * Binds the OdbcCalls interface to the platform's ODBC API. Odbc32 holds no state and passes each
 * call straight through, returning the driver manager's SQLRETURN unchanged, so callers judge
 * success themselves. A few methods fill in arguments the interface leaves out, which fixes how
 * every connect, parameter bind and transaction end is made.
 */
#include "stores/odbc/odbc_calls.h"

namespace lumo::records {

namespace {

class Odbc32 : public OdbcCalls {
  public:
    SQLRETURN AllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) override {
        return SQLAllocHandle(type, input, output);
    }
    SQLRETURN FreeHandle(SQLSMALLINT type, SQLHANDLE handle) override {
        return SQLFreeHandle(type, handle);
    }
    SQLRETURN SetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value,
                         SQLINTEGER length) override {
        return SQLSetEnvAttr(env, attribute, value, length);
    }
    SQLRETURN SetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value,
                             SQLINTEGER length) override {
        return SQLSetConnectAttrW(dbc, attribute, value, length);
    }
    SQLRETURN DriverConnect(SQLHDBC dbc, SQLWCHAR* in, SQLSMALLINT in_length, SQLWCHAR* out,
                            SQLSMALLINT out_max, SQLSMALLINT* out_length) override {
        // A null window handle with SQL_DRIVER_NOPROMPT means the driver never opens a dialog to
        // ask for missing settings: an incomplete connection string fails at once instead of
        // waiting on someone at the screen.
        return SQLDriverConnectW(dbc, nullptr, in, in_length, out, out_max, out_length,
                                 SQL_DRIVER_NOPROMPT);
    }
    SQLRETURN Disconnect(SQLHDBC dbc) override { return SQLDisconnect(dbc); }
    SQLRETURN GetInfo(SQLHDBC dbc, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT max,
                      SQLSMALLINT* length) override {
        return SQLGetInfoW(dbc, type, value, max, length);
    }
    SQLRETURN SetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value,
                          SQLINTEGER length) override {
        return SQLSetStmtAttrW(stmt, attribute, value, length);
    }
    SQLRETURN BindParameter(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT c_type,
                            SQLSMALLINT sql_type, SQLULEN size, SQLPOINTER value,
                            SQLLEN buffer_length, SQLLEN* indicator) override {
        // Every parameter is bound as input only, with 0 decimal digits, so an output parameter
        // cannot be bound through this interface.
        return SQLBindParameter(stmt, number, SQL_PARAM_INPUT, c_type, sql_type, size, 0, value,
                                buffer_length, indicator);
    }
    SQLRETURN ExecDirect(SQLHSTMT stmt, SQLWCHAR* text, SQLINTEGER length) override {
        return SQLExecDirectW(stmt, text, length);
    }
    SQLRETURN NumResultCols(SQLHSTMT stmt, SQLSMALLINT* count) override {
        return SQLNumResultCols(stmt, count);
    }
    SQLRETURN Fetch(SQLHSTMT stmt) override { return SQLFetch(stmt); }
    SQLRETURN GetData(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER value,
                      SQLLEN buffer_length, SQLLEN* indicator) override {
        return SQLGetData(stmt, column, c_type, value, buffer_length, indicator);
    }
    SQLRETURN EndTran(SQLHDBC dbc, SQLSMALLINT completion) override {
        // The completion is applied to this one connection handle, so a commit or rollback covers
        // only that connection's statements, not every connection in the environment.
        return SQLEndTran(SQL_HANDLE_DBC, dbc, completion);
    }
    SQLRETURN GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT number,
                         SQLWCHAR* state, SQLINTEGER* native, SQLWCHAR* message, SQLSMALLINT max,
                         SQLSMALLINT* length) override {
        return SQLGetDiagRecW(type, handle, number, state, native, message, max, length);
    }
};

}  // namespace

// Each call makes a new Odbc32; since it keeps no state, any instance behaves exactly like any
// other.
std::shared_ptr<OdbcCalls> SystemOdbc() { return std::make_shared<Odbc32>(); }

}  // namespace lumo::records
