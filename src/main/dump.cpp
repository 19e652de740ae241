void scrapDumpPlaceholder() {}
