// What the form host's tests share: a registry file of the test's own with the module in it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/com/activation.h"
#include "testing/temp_dir.h"

// A registry file of the test's own with the module registered in it.
inline std::string registry_with_module(const TempDir& dir) {
    const std::string registry = dir.path("registry");
    setenv("MERIDEL_COM_REGISTRY", registry.c_str(), 1);
    void* module = dlopen(OVELINK_MODULE, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(nullptr, module) << dlerror();
    if (module) {
        auto do_register = reinterpret_cast<DllRegisterServerFunction>(dlsym(module, "DllRegisterServer"));
        EXPECT_EQ(S_OK, do_register());
        dlclose(module);
    }
    unsetenv("MERIDEL_COM_REGISTRY");
    return registry;
}

