vorda_fuzz(handover vorda_app vorda_shell)
