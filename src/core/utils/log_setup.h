#pragma once

// Prints every record of every category as "{level}: {time}: {message}" on stderr, with all
// levels of the application's own categories enabled.
void installLogHandler();
