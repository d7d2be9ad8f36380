#include "supervision/watchdog_strings.h"

namespace {

constexpr const char* kStrings[] = {
    "",
    "Программа завершает работу",
    "В модуле '",
    "' произошла фатальная ошибка",
    "' программы KVX Corrin произошла фатальная ошибка.\nПриложение будет выгружено.\n\n",
    "Модуль '",
    "' перезапускается",
};

}  // namespace

const char* wd_string(int id) {
    constexpr int count = static_cast<int>(sizeof kStrings / sizeof kStrings[0]);
    return id > 0 && id < count ? kStrings[id] : "";
}
