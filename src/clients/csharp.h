// The C# game and server clients: one file each, a root class, one namespace per module with its module
// class and the C# types of its named types, and their own JSON conversion over the runtime's Json class.
#pragma once

#include <string>

#include "clients/lines.h"
#include "clients/model.h"

namespace ostrel::clients {

std::string renderCSharp(const clientRelease& r);
std::string renderCSharpServer(const clientRelease& r);

// "global::Game.Inventory.InventoryModule"
std::string cSharpModuleClass(const std::string& namespaceName, const std::string& slug);

// The rendering of one module's types against one runtime: the game runtime or the server runtime.
struct cSharpTypes {
    const contract::contract& types;
    std::string moduleNamespace;  // Game.Inventory
    std::string runtime;          // N: global::OstrelSdk or global::OstrelServer
    std::string jsonClass;        // J: N + ".Json"

    void cSharpModule(lines& out, const clientModule& m) const;
    void cSharpServerModule(lines& out, const clientModule& m) const;
    void cSharpDeclaration(lines& out, const std::string& name) const;

    std::string cSharpType(const typeSchema& s) const;
    std::string cSharpNullableType(const typeSchema& s) const;
    bool cSharpValueType(const typeSchema& s) const;
    std::string cSharpWrite(const typeSchema& s, int depth, const std::string& e) const;
    std::string cSharpWriteMaybe(const typeSchema& s, int depth, const std::string& e) const;
    std::string cSharpRead(const typeSchema& s, int depth, const std::string& e) const;
    std::string cSharpReadMaybe(const typeSchema& s, int depth, const std::string& e, bool optional) const;
};

}  // namespace ostrel::clients
