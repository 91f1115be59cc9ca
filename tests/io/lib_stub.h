// The media library as the engine sees it, on 127.0.0.1: the client tests'
// scripted stub with VantrelLib answers over a map of known media and
// overlays. Every call is recorded with its wire types; a method can be
// slowed down or made to fail.
#pragma once
#include <map>
#include <mutex>
#include <string>

#include "rpc_stub.h"

class LibStub {
 public:
  LibStub();
  ~LibStub();
  LibStub(const LibStub&) = delete;
  LibStub& operator=(const LibStub&) = delete;

  RpcStub& rpc() { return stub_; }
  std::string url() const { return stub_.url(); }

  // A media name the library knows, at path; its item's "timecode".
  void add_item(const std::string& name, const std::string& path, const std::string& timecode = "00:00:00:00",
                int shm = -1);
  void add_overlay(const std::string& name, const std::string& path);
  // The method answers this result instead (0: back to normal).
  void fail(const std::string& method, int result);
  void delay_ms(const std::string& method, int ms);
  // Root the library answers for unknown names ("value" = root/name).
  void set_root(const std::string& root);

  // The recorded calls of one method, as "(types)" and the first string
  // parameter.
  std::vector<RpcStub::Call> calls_of(const std::string& method);
  static std::string first_string(const RpcStub::Call& call);

 private:
  void script();
  xmlrpc_value* basename_item(xmlrpc_env* env, xmlrpc_value* params);
  xmlrpc_value* basename_overlay(xmlrpc_env* env, xmlrpc_value* params);
  xmlrpc_value* meta_item(xmlrpc_env* env, xmlrpc_value* params);
  xmlrpc_value* simple(const std::string& method);
  int before(const std::string& method);  // sleeps the delay, returns the forced result

  RpcStub& stub_;
  std::mutex lock_;
  struct Item {
    std::string path, timecode;
    int shm = -1;
  };
  std::map<std::string, Item> items_;
  std::map<std::string, std::string> overlays_;
  std::map<std::string, int> fail_;
  std::map<std::string, int> delay_;
  std::string root_ = "/nonexistent/library";
};
