namespace chunker {}
