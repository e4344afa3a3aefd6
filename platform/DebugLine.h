#pragma once
// One line of text for whoever watches the process's debug output: the Windows convention for a
// component that has no window and keeps no log (DebugView shows it; Wine prints it with
// WINEDEBUG=+debugstr). Natively the line goes nowhere unless a sink is set.
#include <string>
#include <string_view>

void DebugLine(std::string_view text);

// Tests watch the lines through a sink, which then receives them instead of the system. Returns
// the sink it replaces; null restores the system's channel.
using TDebugLineSink = void (*)(std::string_view text);
TDebugLineSink SetDebugLineSink(TDebugLineSink sink);

// Says a reason only when it differs from the last one said through this object, so a host that
// repaints every second hears of a failure once, not once per paint. Clear() after a success, so
// the same failure coming back is said again.
class TReasonLine {
public:
    void Say(const std::string& text)
    {
        if (text == m_last)
            return;
        m_last = text;
        DebugLine(text);
    }
    void Clear() { m_last.clear(); }
    const std::string& Last() const { return m_last; }

private:
    std::string m_last;
};
