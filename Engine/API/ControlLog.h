#pragma once
// Log lines of the configuration code: access and error log.

void ControlLogAccess(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ControlLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
