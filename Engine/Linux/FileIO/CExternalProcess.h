// CExternalProcess: runs a program in the background without waiting for
// it (the external transcoder and file streamer). The program is started
// directly from an argument vector, never through a shell, so names, URLs
// and paths among the arguments are passed as they are.
#pragma once

#include <stddef.h>

class CExternalProcess {
public:
    CExternalProcess(const char* command, const char* workDir);
    ~CExternalProcess();
    CExternalProcess(const CExternalProcess&) = delete;
    CExternalProcess& operator=(const CExternalProcess&) = delete;

    // Appends text as one argument, whatever it holds (blanks, quotes, ';',
    // '$(', '&'): a URL or a name stays one word of the program's argv.
    void AddArgument(const char* text);
    // Appends the words of a fixed option string such as "-preset veryfast",
    // split at blanks as on a command line. No other character has a
    // meaning. Only for text of our own, never for names or URLs.
    void AddWords(const char* text);
    // Starts the program in a detached thread that waits for it; standard
    // output and error go to /dev/null. Returns 0 once the program's process
    // exists (or could not be made); the thread then holds no memory of ours.
    int Start();

    size_t GetArgumentCount() const { return m_argumentCount; }
    const char* GetArgument(size_t index) const { return index < m_argumentCount ? m_arguments[index] : nullptr; }

private:
    void AddWord(const char* word, size_t length);

    char* m_command = nullptr;
    char* m_workDir = nullptr;
    char** m_arguments = nullptr;
    size_t m_argumentCount = 0;
    size_t m_argumentCapacity = 0;
};

// Runs argv[0] with argv (null terminated), output to /dev/null, and waits
// for it. Returns the child's wait status, or -1 when it could not start.
int RunProcessAndWait(char* const* argv);
