#pragma once
// Whether WebKit's web process sandbox can be made for this process.

namespace tavelo::shell {

// True when bubblewrap is installed and can make a sandbox here with every path that WebKit
// would bind from this environment. When bubblewrap is there but the sandbox cannot be made,
// prints one line on standard error that says why the page runs without it: WebKit would
// otherwise end every web process at birth, and the program with them.
bool web_sandbox_possible();

}  // namespace tavelo::shell
