"""After the recap of a rollout that stopped at a failure, one line that
names the servers it never touched, where the old BIOS runs as it did
("none" when the failure was in the last batch):

  The rollout stopped at a failure; servers never touched: srv4, srv5

Ansible runs no task once a batch has failed, so the line comes from here,
beside the playbook, where ansible-playbook loads it by itself; it loads it
for the other playbooks beside it too, which roll nothing out, so only the
plays of the kvxflash role are followed. A server is touched once the
rollout has given it a task: every server of a batch that started is,
whether it was written, stopped by its own failure, or stopped because
another server of its batch failed.
"""

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "kvxflash_untouched"
    CALLBACK_NEEDS_ENABLED = False

    def __init__(self):
        super().__init__()
        self.servers = []  # the rollout's servers, in the order of its batches

    def v2_playbook_on_play_start(self, play):
        if not any(role.get_name() == "kvxflash" for role in play.get_roles()):
            return
        # Each batch starts the play anew; every start names them all.
        variables = play.get_variable_manager().get_vars(play=play)
        for host in variables.get("ansible_play_hosts_all", []):
            if host not in self.servers:
                self.servers.append(host)

    def v2_playbook_on_stats(self, stats):
        if not self.servers or not stats.failures and not stats.dark:
            return
        untouched = [host for host in self.servers if host not in stats.processed]
        self._display.display("The rollout stopped at a failure; servers never touched: "
                              + (", ".join(untouched) or "none"))
