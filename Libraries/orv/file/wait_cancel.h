// How the user of a handle (a server session) ends a wait it no longer needs:
// a locked read that waits for a record another handle holds (lock flag 1)
// asks between its attempts.
#pragma once

namespace orv {

class Cwaitcancel {
public:
    virtual ~Cwaitcancel() = default;
    // True when the wait should end: the read then answers 84 (record
    // locked), holding no lock and nothing of the file.
    virtual bool WaitCancelled() = 0;
};

} // namespace orv
