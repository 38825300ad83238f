# Placeholder; replaced below
