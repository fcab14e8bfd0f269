// The few ODBC calls the records store makes, behind an interface so that a test can fail any
// one of them. Wide (W) forms only: Wine's SQLDriverConnectA is a stub, and text goes to the
// driver as UTF-16 either way.
#pragma once

#include <windows.h>
// windows.h first: the ODBC headers use its types.
#include <sql.h>
#include <sqlext.h>

#include <memory>

namespace lumo::records {

class OdbcCalls {
  public:
    virtual ~OdbcCalls() = default;
    virtual SQLRETURN AllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) = 0;
    virtual SQLRETURN FreeHandle(SQLSMALLINT type, SQLHANDLE handle) = 0;
    virtual SQLRETURN SetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value,
                                 SQLINTEGER length) = 0;
    virtual SQLRETURN SetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value,
                                     SQLINTEGER length) = 0;
    virtual SQLRETURN DriverConnect(SQLHDBC dbc, SQLWCHAR* in, SQLSMALLINT in_length,
                                    SQLWCHAR* out, SQLSMALLINT out_max,
                                    SQLSMALLINT* out_length) = 0;
    virtual SQLRETURN Disconnect(SQLHDBC dbc) = 0;
    virtual SQLRETURN GetInfo(SQLHDBC dbc, SQLUSMALLINT type, SQLPOINTER value,
                              SQLSMALLINT max, SQLSMALLINT* length) = 0;
    virtual SQLRETURN SetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value,
                                  SQLINTEGER length) = 0;
    virtual SQLRETURN BindParameter(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT c_type,
                                    SQLSMALLINT sql_type, SQLULEN size, SQLPOINTER value,
                                    SQLLEN buffer_length, SQLLEN* indicator) = 0;
    virtual SQLRETURN ExecDirect(SQLHSTMT stmt, SQLWCHAR* text, SQLINTEGER length) = 0;
    virtual SQLRETURN NumResultCols(SQLHSTMT stmt, SQLSMALLINT* count) = 0;
    virtual SQLRETURN Fetch(SQLHSTMT stmt) = 0;
    virtual SQLRETURN GetData(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type,
                              SQLPOINTER value, SQLLEN buffer_length, SQLLEN* indicator) = 0;
    virtual SQLRETURN EndTran(SQLHDBC dbc, SQLSMALLINT completion) = 0;
    virtual SQLRETURN GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT number,
                                 SQLWCHAR* state, SQLINTEGER* native, SQLWCHAR* message,
                                 SQLSMALLINT max, SQLSMALLINT* length) = 0;
};

// odbc32.dll's.
std::shared_ptr<OdbcCalls> SystemOdbc();

}  // namespace lumo::records
