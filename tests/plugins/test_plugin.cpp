// A small plugin library for the loader tests. Each variant is the same source built with
// different definitions:
//   TP_NAME            the name the plugin reports
//   TP_METADATA_GOOD   export compatible ABI metadata
//   TP_METADATA_BAD    export metadata with every field wrong
//                      (with neither, get_plugin_abi_metadata is left out)
//   TP_NO_FACTORY      leave create_app_plugin out
//   TP_NULL_FACTORY    create_app_plugin returns null
//   TP_THROW_FACTORY   create_app_plugin throws an exception type defined in this library
//   TP_THROW_CONFIG    load_config throws
//   TP_THROW_RUN       run_mut throws an exception type defined in this library
// The plugin reports what happens to it through tessalume_test_event, when the host defines it.
#include <fstream>
#include <stdexcept>
#include <string>

#include "tessalume/tessalume.hpp"

extern "C" __attribute__((weak)) void tessalume_test_event(const char* event);

namespace {

void note(const std::string& event) {
    if (tessalume_test_event) tessalume_test_event((std::string(TP_NAME) + ":" + event).c_str());
}

struct LibraryError : std::runtime_error {
    using std::runtime_error::runtime_error;
    ~LibraryError() override { note("exception destroyed"); }
};

class TestPlugin final : public tessalume::AppPlugin {
public:
    TestPlugin() { note("created"); }
    ~TestPlugin() override { note(configured_ ? "destroyed configured" : "destroyed unconfigured"); }

    std::string_view name() const override { return TP_NAME; }

    tessalume::Result<> load_config(const tessalume::ConfigValue& config) override {
#ifdef TP_THROW_CONFIG
        (void)config;
        throw LibraryError("configuration exploded");
#else
        if (const auto* fail = config.get("fail"); fail && fail->as_bool().value_or(false))
            return tessalume::make_error(tessalume::Error::MissingConfigKey{TP_NAME, "dt"});
        if (const auto* out = config.get("output")) output_ = *out->as_str();
        if (const auto* msg = config.get("message")) message_ = *msg->as_str();
        configured_ = true;
        note("configured");
        return {};
#endif
    }

    tessalume::Result<> run() const override {
        if (!output_.empty()) std::ofstream(output_) << message_;
        note("ran");
        return {};
    }

#ifdef TP_THROW_RUN
    tessalume::Result<> run_mut(const tessalume::ProgressReporter&) override { throw LibraryError("run exploded"); }
#endif

private:
    bool configured_ = false;
    std::string output_;
    std::string message_;
};

}  // namespace

#ifndef TP_NO_FACTORY
TESSALUME_EXPORT tessalume::AppPlugin* create_app_plugin() {
#if defined(TP_NULL_FACTORY)
    return nullptr;
#elif defined(TP_THROW_FACTORY)
    throw LibraryError("factory exploded");
#else
    return new TestPlugin();
#endif
}
#endif

#if defined(TP_METADATA_GOOD)
TESSALUME_EXPORT const char* get_plugin_abi_metadata() {
    return R"({"version":"0.1.0","framework_requirement":"^0.1.0","abi_version":"1","rust_version":"1.92.0"})";
}
#elif defined(TP_METADATA_BAD)
TESSALUME_EXPORT const char* get_plugin_abi_metadata() {
    return R"({"version":"0.2.0","framework_requirement":"^0.2","abi_version":"2","rust_version":"1.91.0"})";
}
#endif
