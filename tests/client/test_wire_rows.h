// Tables of client calls and the request each must send, shared by the
// call tests of every service.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rpc_stub.h"
#include "test_transport_stderr.h"

struct WireRow {
  const char* what;
  std::function<void(const char*)> call;
  const char* method;
  const char* types;
};

// Runs the row's call against stub: exactly one request goes out, of the
// row's method and parameter types; *sent is that request.
inline void expect_wire_row(RpcStub& stub, const WireRow& row, RpcStub::Call* sent) {
  size_t before = stub.call_count();
  std::string err = stderr_of([&] { row.call(stub.url().c_str()); });
  ASSERT_EQ(stub.call_count(), before + 1) << row.what << ": " << err;
  *sent = stub.last();
  EXPECT_EQ(sent->method, row.method) << row.what;
  EXPECT_EQ(sent->types, row.types) << row.what;
}
