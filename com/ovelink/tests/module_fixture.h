// The module under test, loaded as a client would: a registry file of the test's own
// (MERIDEL_COM_REGISTRY) and the module's four exports through dlopen.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/com/activation.h"
#include "platform/com/registry.h"

// SetUp points the environment at a private registry file before it loads the module, then looks
// up the exports that tests call through the pointers below. A derived fixture runs this SetUp
// first and this TearDown last, after letting go of its interface pointers, because dlclose may
// unmap the code behind them.
class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* dir = getenv("OVELINK_DIR");
        ASSERT_NE(nullptr, dir) << "OVELINK_DIR names the folder of the built module";
        build_dir_ = dir;
        module_path_ = build_dir_ + "/libovelink.so";
        const char* path = module_path_.c_str();
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        char folder[] = "/tmp/ovelink-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(folder));
        folder_ = folder;
        registry_ = folder_ + "/registry";
        setenv("MERIDEL_COM_REGISTRY", registry_.c_str(), 1);
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test.
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle_) << dlerror();
        get_class_object_ = reinterpret_cast<DllGetClassObjectFunction>(dlsym(handle_, "DllGetClassObject"));
        can_unload_now_ = reinterpret_cast<DllCanUnloadNowFunction>(dlsym(handle_, "DllCanUnloadNow"));
        register_ = reinterpret_cast<DllRegisterServerFunction>(dlsym(handle_, "DllRegisterServer"));
        unregister_ = reinterpret_cast<DllRegisterServerFunction>(dlsym(handle_, "DllUnregisterServer"));
        ASSERT_TRUE(get_class_object_ && can_unload_now_ && register_ && unregister_);
    }
    void TearDown() override {
        // TearDown also runs when an assertion ended SetUp early, so the handle may still be null.
        if (handle_) dlclose(handle_);
        unsetenv("MERIDEL_COM_REGISTRY");
        std::remove(registry_.c_str());
        std::remove((registry_ + ".lock").c_str());
        // rmdir takes only an empty folder: a test that writes another file there must remove it
        // itself.
        rmdir(folder_.c_str());
    }
    Registry read_registry() {
        Registry r;
        EXPECT_EQ(S_OK, com_registry_read(r));
        return r;
    }
    std::string real_module_path() {
        char resolved[4096];
        return realpath(module_path_.c_str(), resolved) ? resolved : module_path_;
    }

    std::string build_dir_, module_path_, folder_, registry_;
    void* handle_ = nullptr;
    DllGetClassObjectFunction get_class_object_ = nullptr;
    DllCanUnloadNowFunction can_unload_now_ = nullptr;
    DllRegisterServerFunction register_ = nullptr;
    DllRegisterServerFunction unregister_ = nullptr;
};
