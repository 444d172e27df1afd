// Implemented in the following commits.
