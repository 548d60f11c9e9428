#pragma once
// Whether the database server is a node of a multi-primary cluster (MariaDB
// Galera), where named locks are local to the node a session is on: two
// installations connected to two nodes could both hold a task's lock, so
// the shared tasks cannot promise one run and the mode is turned off.
//
// The server tells by its variable wsrep_on ("SHOW GLOBAL VARIABLES LIKE
// 'wsrep_on'"): ON on a running Galera node. A server without the variable
// (MySQL, MariaDB built without it) is no such node.

#include <optional>
#include <string_view>

// The statement that reads the variable: one row (name, value), or none.
inline constexpr char kMultiPrimaryQuery[] = "SHOW GLOBAL VARIABLES LIKE 'wsrep_on'";

// `wsrepOn`: the variable's value, none when the server has no such
// variable. True when the server runs as a node of a multi-primary cluster.
bool IsMultiPrimaryNode(const std::optional<std::string_view>& wsrepOn);
