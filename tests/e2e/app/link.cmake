add_dependencies(${exe} vorda-agent)
