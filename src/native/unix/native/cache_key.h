#pragma once
#include "arguments.h"
#include "home.h"
#include <string>
#include <sys/types.h>
struct cache_key {
    std::string key;
    std::string service;
    std::string refusal;
    bool interrupted = false;
};
cache_key cache_key_as_user(const arg_data &args, const home_data &jdk,
                            const std::string &service_text, uid_t uid);
