// A registry file of a test's own with the automation module registered in it, for the programs
// under test that create its objects (MERIDEL_COM_REGISTRY names the file).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "testing/temp_dir.h"

// The registry file dir/registry with the module at module_path registered in it.
inline std::string registry_with_module(const TempDir& dir, const char* module_path) {
    const std::string registry = dir.path("registry");
    setenv("MERIDEL_COM_REGISTRY", registry.c_str(), 1);
    void* module = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(nullptr, module) << dlerror();
    if (module) {
        auto do_register = reinterpret_cast<int32_t (*)()>(dlsym(module, "DllRegisterServer"));
        EXPECT_EQ(0, do_register());
        dlclose(module);
    }
    unsetenv("MERIDEL_COM_REGISTRY");
    return registry;
}
