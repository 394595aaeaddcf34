vorda_fuzz(mib_parse vorda_mibstore)
