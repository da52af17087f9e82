#pragma once
// The service's one database client and the collection every reading goes to.
#include <memory>

#include "platform/mongo/client.hpp"

// Set once by DbConnect, before serving begins, and never changed afterwards.
extern std::shared_ptr<mongo::Client> mongoClient;
extern mongo::Collection* dbCollection;

// Connects to the database, proves the connection with a ping and publishes
// both handles; any failure stops the process.
void DbConnect();

// Disconnects mongoClient; a failure stops the process.
void DbDisconnect();
