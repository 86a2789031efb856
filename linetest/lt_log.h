// Log lines of the tool: the platform log, tag "FACTORY" ("RESDB" for the result
// database), priority 3 unless a caller says otherwise. Never blocks on the log.
#pragma once

#include <android/log.h>

#define LT_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, "FACTORY", __VA_ARGS__)
#define LT_LOGI(...) __android_log_print(ANDROID_LOG_INFO, "FACTORY", __VA_ARGS__)
#define LT_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "FACTORY", __VA_ARGS__)
#define LT_DB_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, "RESDB", __VA_ARGS__)
#define LT_DB_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "RESDB", __VA_ARGS__)
