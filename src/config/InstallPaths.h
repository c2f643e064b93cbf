// Where the product and the interface drivers are installed. Computed on first
// use and kept for the life of the process.
#pragma once

namespace cvconfig {

// "BaseDir" of "SOFTWARE\Corvane\Orsa Suite\CurrentVersion", or ".".
const char* orsaBaseDir();

// "FrameworkPath" of "SOFTWARE\VXIPNP_Alliance\VXIPNP\CurrentVersion" with a
// trailing '/'. Never the current directory: when the value is missing, empty
// or relative, the directory that holds this library stands in for it (or is
// prefixed to it), so that drivers are never loaded from wherever the
// application happens to run.
const char* visaFrameworkDir();

// The product root key path.
const char* orsaRegPath();

// Forgets both paths, so that a test can compute them again.
void resetInstallPathsForTesting();

}  // namespace cvconfig
